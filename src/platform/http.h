// An HTTP/1.1 client for http:// and https:// URLs, and the TLS client settings it shares with
// WebSockets.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace qb {

using Headers = std::vector<std::pair<std::string, std::string>>;

// TLS client settings. Default: verify the chain against the system CA store plus the host
// name, with SNI. caFile adds trust anchors. When verifyPeer is set it replaces chain and host
// checks: it gets the DER bytes of the peer's leaf certificate ("" if none) during the
// handshake and may refuse it with an error, which the dial then returns (wrapped). It runs on
// a network thread and must not block for long.
struct TlsClientOptions {
  std::string caFile;
  std::function<Status(std::string_view leafDer)> verifyPeer;
  bool tls13Only = false;  // lowest version TLS 1.3 (else TLS 1.2)
};

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;
  std::string body;
  TlsClientOptions tls;
  // Tunnel through the HTTP CONNECT proxy named by HTTPS_PROXY/https_proxy (https) or
  // HTTP_PROXY/http_proxy (http), unless NO_PROXY/no_proxy names the host.
  bool useProxy = false;
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // code and reason, such as "503 Service Unavailable"
  Headers headers;
  std::string body;

  // The first value of the header (names compare case-insensitively), or "".
  std::string header(std::string_view name) const;
};

// One request/response exchange; ctx bounds all of it (connect, TLS, send, receive). A non-2xx
// status is not an error. Errors name the method and the URL without its query, never the
// body or the headers.
Result<HttpResponse> httpDo(const Context& ctx, const HttpClientRequest& req);

// GETs a URL; the whole exchange must end within limit.
Result<HttpResponse> httpGet(std::string_view url, Duration limit);

}  // namespace qb
