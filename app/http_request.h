// The little of HTTP/1.1 the metrics endpoint speaks: the head of one
// request is read (request line and header lines up to the empty line;
// a body is never read), and one whole response is made for it. Only
// "GET /metrics" and "HEAD /metrics" are served; every answer closes the
// connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace app {

struct HttpRequestHead {
  std::string method;
  std::string target;   // as sent ("/metrics?x=1")
  std::string version;  // "HTTP/1.1"
};

enum class HttpHeadStatus {
  kIncomplete,  // the empty line that ends the head has not come yet
  kComplete,
  kMalformed,  // not a request line, or a header line without a colon
  kTooLarge,   // no end within the size allowed
};

// Looks at the bytes received so far. Blank lines before the request line
// are skipped; lines may end with CR LF or LF alone.
HttpHeadStatus ParseHttpRequestHead(std::string_view received, size_t maxSize,
                                    HttpRequestHead* out);

// The response (status line, headers, body) to a head in `status`; a GET of
// /metrics (any query) gets 200 and `render()` as the body, in the
// Prometheus text format; a HEAD the same headers without the body.
std::string HttpResponseFor(HttpHeadStatus status, const HttpRequestHead& head,
                            const std::function<std::string()>& render);

}  // namespace app
