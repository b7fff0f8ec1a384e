#include "app/http_request.h"

namespace app {
namespace {

constexpr char kMetricsPath[] = "/metrics";
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";

// Characters of an HTTP token (a method name).
bool IsTokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p) {
    if (c == *p) {
      return true;
    }
  }
  return false;
}

// Bytes from 0x80 up fail on either kind of char: negative where it is signed, above 0x7f where it
// is not.
bool IsVisible(char c) { return c > ' ' && c < 0x7f; }

// `extra` holds whole header lines, each with its own CRLF, since it is put in unchanged before
// the Connection line.
std::string Response(const std::string& status, const std::string& type, const std::string& body,
                     const std::string& extra = {}) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

std::string Plain(const std::string& status, const std::string& text,
                  const std::string& extra = {}) {
  // The added newline is part of the body and so is counted: "bad request" gives Content-Length
  // 12.
  return Response(status, "text/plain; charset=utf-8", text + "\n", extra);
}

}  // namespace

// `*out` is written only on kComplete. Skipped blank lines count towards `maxSize`; bytes after
// the head's empty line do not.
HttpHeadStatus ParseHttpRequestHead(std::string_view received, size_t maxSize,
                                    HttpRequestHead* out) {
  // Blank lines before the request line are skipped.
  size_t start = 0;
  while (start < received.size() && (received[start] == '\r' || received[start] == '\n')) {
    ++start;
  }
  std::string_view head = received.substr(start);
  // The end: an empty line.
  size_t end = std::string_view::npos;
  size_t lineStart = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] != '\n') {
      continue;
    }
    const size_t length = i - lineStart;
    // A bare LF ends a line as CRLF does. In "GET / HTTP/1.0\r\n\r\n" the second LF is at 17 with
    // lineStart 16, so length is 1 and end is 18.
    if (length == 0 || (length == 1 && head[lineStart] == '\r')) {
      end = i + 1;
      break;
    }
    lineStart = i + 1;
  }
  if (end == std::string_view::npos) {
    // Exactly `maxSize` bytes without an end still answer kIncomplete; one more byte makes it
    // kTooLarge.
    return received.size() > maxSize ? HttpHeadStatus::kTooLarge : HttpHeadStatus::kIncomplete;
  }
  if (start + end > maxSize) {
    return HttpHeadStatus::kTooLarge;
  }
  head = head.substr(0, end);

  // Its lines, without their line ends.
  std::string_view lines[2] = {};
  size_t count = 0;
  size_t from = 0;
  bool first = true;
  while (from < head.size()) {
    const size_t newline = head.find('\n', from);
    if (newline == std::string_view::npos) {
      break;
    }
    std::string_view line = head.substr(from, newline - from);
    from = newline + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      break;
    }
    if (first) {
      lines[count++] = line;
      first = false;
      continue;
    }
    // A header line: NAME ":" VALUE, no line folding.
    const size_t colon = line.find(':');
    // A leading space or tab would continue the header before it, so it is refused.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
        line.front() == '\t') {
      return HttpHeadStatus::kMalformed;
    }
    // This also refuses a space before the colon, as in "Host : x". Values are not checked.
    for (size_t i = 0; i < colon; ++i) {
      if (!IsTokenCharacter(line[i])) {
        return HttpHeadStatus::kMalformed;
      }
    }
  }
  if (count == 0) {
    return HttpHeadStatus::kMalformed;
  }
  // METHOD SP TARGET SP HTTP/x.y
  const std::string_view requestLine = lines[0];
  const size_t space1 = requestLine.find(' ');
  const size_t space2 =
      space1 == std::string_view::npos ? std::string_view::npos : requestLine.find(' ', space1 + 1);
  // Exactly two spaces are accepted, so a doubled space between the parts is malformed.
  if (space1 == std::string_view::npos || space2 == std::string_view::npos ||
      requestLine.find(' ', space2 + 1) != std::string_view::npos) {
    return HttpHeadStatus::kMalformed;
  }
  const std::string_view method = requestLine.substr(0, space1);
  const std::string_view target = requestLine.substr(space1 + 1, space2 - space1 - 1);
  const std::string_view version = requestLine.substr(space2 + 1);
  // Any single digits pass here: "HTTP/2.0" parses as complete and is answered 505 later.
  if (method.empty() || target.empty() || version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
      version[5] < '0' || version[5] > '9' || version[6] != '.' || version[7] < '0' ||
      version[7] > '9') {
    return HttpHeadStatus::kMalformed;
  }
  for (char c : method) {
    if (!IsTokenCharacter(c)) {
      return HttpHeadStatus::kMalformed;
    }
  }
  for (char c : target) {
    if (!IsVisible(c)) {
      return HttpHeadStatus::kMalformed;
    }
  }
  out->method = std::string(method);
  out->target = std::string(target);
  out->version = std::string(version);
  return HttpHeadStatus::kComplete;
}

namespace {

// The response to a complete or failed head, with its body.
std::string FullResponseFor(HttpHeadStatus status, const HttpRequestHead& head,
                            const std::function<std::string()>& render) {
  switch (status) {
    case HttpHeadStatus::kIncomplete:
    case HttpHeadStatus::kMalformed:
      return Plain("400 Bad Request", "bad request");
    case HttpHeadStatus::kTooLarge:
      return Plain("431 Request Header Fields Too Large", "request too large");
    case HttpHeadStatus::kComplete:
      break;
  }
  if (head.version != "HTTP/1.1" && head.version != "HTTP/1.0") {
    return Plain("505 HTTP Version Not Supported", "HTTP/1.1 or HTTP/1.0 only");
  }
  if (head.target.empty() || head.target.front() != '/') {
    return Plain("400 Bad Request", "the target must be a path");
  }
  const std::string path = head.target.substr(0, head.target.find('?'));
  if (path != kMetricsPath) {
    return Plain("404 Not Found", "pop3guard serves /metrics only");
  }
  if (head.method != "GET" && head.method != "HEAD") {
    return Plain("405 Method Not Allowed", "GET and HEAD only", "Allow: GET, HEAD\r\n");
  }
  return Response("200 OK", kMetricsType, render());
}

}  // namespace

std::string HttpResponseFor(HttpHeadStatus status, const HttpRequestHead& head,
                            const std::function<std::string()>& render) {
  std::string response = FullResponseFor(status, head, render);
  if (status == HttpHeadStatus::kComplete && head.method == "HEAD") {
    // The headers a GET would get, its Content-Length included, and no body
    // (as HEAD asks): a probe sees the endpoint up without reading the counts.
    response.erase(response.find("\r\n\r\n") + 4);
  }
  return response;
}

}  // namespace app
