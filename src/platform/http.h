// A minimal HTTP/1.1 client.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace qb {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;  // http://
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // code and reason, such as "503 Service Unavailable"
  Headers headers;
  std::string body;
  // The first value, names compared case-insensitively; "" when absent.
  std::string header(std::string_view name) const;
};

// One request/response exchange bounded by ctx. A non-2xx status is not an error.
Result<HttpResponse> httpDo(const Context& ctx, const HttpClientRequest& req);

// GETs an http:// URL; the whole exchange must end within limit.
Result<HttpResponse> httpGet(std::string_view url, Duration limit);

}  // namespace qb
