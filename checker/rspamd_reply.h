// rspamd's answer to POST /checkv2: an HTTP/1.x reply whose body is one
// JSON object:
//
//   HTTP/1.1 200 OK
//   Content-Length: 231
//
//   {"score":8.0,"required_score":15.0,"action":"add header",
//    "symbols":{"SYM":{"name":"SYM","score":8.0,"options":["x"]}},
//    "subject":"...", "milter":{"add_headers":{"X-Name":"value"},
//                               "remove_headers":{"X-Name":0}}}
//
// HttpReplyReader takes the HTTP reply in pieces of any size; ParseRspamdResult
// reads the JSON body. Both are bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace checker {

struct HttpReply {
  int status = 0;      // 200
  std::string reason;  // "OK", cleaned to one printable line
  std::string body;
};

class HttpReplyReader {
 public:
  // Longest status line and header block taken.
  static constexpr size_t kMaxHead = 16 * 1024;
  enum class State { kMore, kComplete, kMalformed };

  // `maxBody`: the largest body accepted (Content-Length, or read to the
  // connection's end when the reply has none).
  explicit HttpReplyReader(size_t maxBody) : maxBody_(maxBody) {}

  State Feed(std::string_view bytes);
  // The daemon closed the connection: a reply without a Content-Length
  // ends here; any other not yet complete is truncated.
  State Finish();
  State state() const { return state_; }
  const HttpReply& reply() const { return reply_; }
  const std::string& problem() const { return problem_; }

 private:
  State Fail(std::string problem);
  State ParseHead(std::string_view head);

  const size_t maxBody_;
  std::string head_;
  bool headDone_ = false;
  bool toClose_ = false;  // no Content-Length: the body runs to the close
  size_t bodyLength_ = 0;
  HttpReply reply_;
  std::string problem_;
  State state_ = State::kMore;
};

// rspamd's verdict.
enum class RspamdAction {
  kNoAction,
  kGreylist,
  kAddHeader,
  kRewriteSubject,
  kSoftReject,
  kReject,
};

struct RspamdSymbol {
  std::string name;
  std::string score;                 // "" when the reply gives none
  std::vector<std::string> options;  // e.g. a virus's name
};

struct RspamdField {
  std::string name;
  std::string value;
};

struct RspamdResult {
  RspamdAction action = RspamdAction::kNoAction;
  std::string actionText;     // as rspamd wrote it: "add header"
  std::string score;          // "8.0"
  std::string requiredScore;  // "15.0"
  std::vector<RspamdSymbol> symbols;
  // milter.add_headers and milter.remove_headers, as given (not checked
  // yet: see rspamd_fields.h).
  std::vector<RspamdField> addHeaders;
  std::vector<std::string> removeHeaders;
  std::optional<std::string> subject;
};

// Bounds of what a reply may hold.
inline constexpr size_t kMaxRspamdSymbols = 1000;
inline constexpr size_t kMaxRspamdOptions = 100;  // per symbol

// Reads the JSON body of a /checkv2 reply. False with one line in *problem
// for anything but a JSON object with a known `action` (string), `score`
// and `required_score` (numbers), and, where present, `symbols` (an object
// of objects, their `options` arrays of strings), `subject` (a string) and
// `milter` (an object whose add_headers values are strings, objects with a
// string `value`, or arrays of those; remove_headers an object or an array
// of names). rspamd's own error reply ({"error": "..."}) names its error.
bool ParseRspamdResult(std::string_view body, RspamdResult* out, std::string* problem);

}  // namespace checker
