// A minimal HTTP/1.1 client.
#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace qb {

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // code and reason, such as "503 Service Unavailable"
  std::string body;
};

// GETs an http:// URL; the whole exchange must end within limit.
Result<HttpResponse> httpGet(std::string_view url, Duration limit);

}  // namespace qb
