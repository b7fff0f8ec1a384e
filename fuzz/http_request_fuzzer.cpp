// The metrics endpoint's reading of a request head, on any bytes and with
// a size limit the first two input bytes pick. Its verdict (incomplete,
// complete, malformed, too large) and, for a complete head, the method,
// target and version must be what this target's own grammar says:
//
//   received     = *( CR / LF ) head
//   head         = request-line *header-line empty-line
//   request-line = method SP target SP "HTTP/" DIGIT "." DIGIT EOL
//   method       = 1*tchar
//   target       = 1*( %x21-7E )
//   header-line  = 1*tchar ":" *( any byte but LF ) EOL
//   empty-line   = EOL
//   EOL          = [ CR ] LF      (one CR before the LF belongs to the end)
//
// The end is the first empty line; the head (the skipped blank lines with
// it) must end within the limit, and received bytes without an end over the
// limit are too large. The response to every verdict must be one whole
// HTTP/1.1 response whose Content-Length is its body's, and 200 only for a
// GET of /metrics.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/http_request.h"
#include "fuzz/fuzz_check.h"

namespace {

using app::HttpHeadStatus;
using app::HttpRequestHead;

bool IsTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool AllOf(std::string_view text, bool (*test)(char)) {
  for (const char c : text) {
    if (!test(c)) return false;
  }
  return true;
}

bool IsTargetChar(char c) { return c >= 0x21 && c <= 0x7e; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The grammar above, on its own.
HttpHeadStatus Judge(std::string_view received, size_t maxSize, HttpRequestHead* out) {
  const size_t skipped = std::min(received.find_first_not_of("\r\n"), received.size());
  const std::string_view rest = received.substr(skipped);
  std::vector<std::string_view> lines;
  size_t end = std::string_view::npos;
  for (size_t from = 0; from < rest.size();) {
    const size_t newline = rest.find('\n', from);
    if (newline == std::string_view::npos) break;
    std::string_view line = rest.substr(from, newline - from);
    from = newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      end = from;
      break;
    }
    lines.push_back(line);
  }
  if (end == std::string_view::npos) {
    return received.size() > maxSize ? HttpHeadStatus::kTooLarge : HttpHeadStatus::kIncomplete;
  }
  if (skipped + end > maxSize) return HttpHeadStatus::kTooLarge;
  // After the skipped blank lines the first line cannot be empty.
  FUZZ_CHECK(!lines.empty(), "a head without a request line");
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !AllOf(lines[i].substr(0, colon), IsTchar)) {
      return HttpHeadStatus::kMalformed;
    }
  }
  const std::string_view request = lines[0];
  const size_t first = request.find(' ');
  if (first == std::string_view::npos) return HttpHeadStatus::kMalformed;
  const size_t second = request.find(' ', first + 1);
  if (second == std::string_view::npos || request.find(' ', second + 1) != std::string_view::npos) {
    return HttpHeadStatus::kMalformed;
  }
  const std::string_view method = request.substr(0, first);
  const std::string_view target = request.substr(first + 1, second - first - 1);
  const std::string_view version = request.substr(second + 1);
  const bool versionOk = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                         IsDigit(version[5]) && version[6] == '.' && IsDigit(version[7]);
  if (method.empty() || !AllOf(method, IsTchar) || target.empty() || !AllOf(target, IsTargetChar) ||
      !versionOk) {
    return HttpHeadStatus::kMalformed;
  }
  out->method = method;
  out->target = target;
  out->version = version;
  return HttpHeadStatus::kComplete;
}

int Number(HttpHeadStatus status) { return static_cast<int>(status); }

void CheckResponse(HttpHeadStatus status, const HttpRequestHead& head) {
  const std::string body = "pop3guard_up 1\n";
  const std::string response = app::HttpResponseFor(status, head, [&body] { return body; });
  FUZZ_CHECK(response.rfind("HTTP/1.1 ", 0) == 0, "the response starts '%.20s'", response.c_str());
  const size_t headEnd = response.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string::npos, "the response has no head");
  const std::string length =
      "\r\nContent-Length: " + std::to_string(response.size() - headEnd - 4) + "\r\n";
  FUZZ_CHECK(response.substr(0, headEnd + 2).find(length) != std::string::npos,
             "the Content-Length is not the body's");
  const bool served = status == HttpHeadStatus::kComplete && head.method == "GET" &&
                      (head.version == "HTTP/1.1" || head.version == "HTTP/1.0") &&
                      head.target.substr(0, head.target.find('?')) == "/metrics";
  FUZZ_CHECK((response.rfind("HTTP/1.1 200 ", 0) == 0) == served, "answered '%.40s'",
             response.c_str());
  if (served) {
    FUZZ_CHECK(response.substr(headEnd + 4) == body, "the metrics are not the body");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const size_t maxSize = (size_t{data[0]} | size_t{data[1]} << 8) % 4096;
  const std::string_view received(reinterpret_cast<const char*>(data) + 2, size - 2);

  HttpRequestHead got;
  const HttpHeadStatus status = app::ParseHttpRequestHead(received, maxSize, &got);
  HttpRequestHead want;
  const HttpHeadStatus expected = Judge(received, maxSize, &want);
  FUZZ_CHECK(status == expected, "status %d, the grammar says %d", Number(status),
             Number(expected));
  if (status == HttpHeadStatus::kComplete) {
    FUZZ_CHECK(
        got.method == want.method && got.target == want.target && got.version == want.version,
        "read '%s' '%s' '%s', the grammar '%s' '%s' '%s'", got.method.c_str(), got.target.c_str(),
        got.version.c_str(), want.method.c_str(), want.target.c_str(), want.version.c_str());
  }
  CheckResponse(status, got);
  return 0;
}
