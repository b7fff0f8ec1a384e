// spamd's answer to a spamc request (HEADERS or PROCESS, SPAMC/1.5):
//
//   SPAMD/1.1 0 EX_OK
//   Content-length: 734
//   Spam: True ; 1002.3 / 5.0
//
//   <the message's header block, or the whole message>
//
// Lines end in CR LF (LF alone is taken too). spamd closes the connection
// after it; an error is a status line with a code other than 0.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace checker {

struct SpamdReply {
  int code = -1;          // 0 is EX_OK
  std::string message;    // "EX_OK", or spamd's error text
  bool spam = false;      // from the Spam header
  std::string score;      // "1002.3"
  std::string threshold;  // "5.0"
  std::string body;       // Content-length bytes
};

class SpamdReplyReader {
 public:
  // Longest status line and header block taken.
  static constexpr size_t kMaxHead = 16 * 1024;
  enum class State { kMore, kComplete, kMalformed };

  // `maxBody`: the largest Content-length accepted.
  explicit SpamdReplyReader(size_t maxBody) : maxBody_(maxBody) {}

  State Feed(std::string_view bytes);
  // The daemon closed the connection: a reply not yet complete is
  // malformed (truncated).
  State Finish();
  State state() const { return state_; }

  // kComplete: the reply; with code 0 it always has a Spam header.
  const SpamdReply& reply() const { return reply_; }
  // kMalformed: what was wrong, one line.
  const std::string& problem() const { return problem_; }

 private:
  State Fail(std::string problem);
  // Parses the status line and headers, head_ up to `headEnd`, once they
  // are whole.
  State ParseHead(size_t headEnd);

  const size_t maxBody_;
  std::string head_;
  bool headDone_ = false;
  size_t bodyLength_ = 0;
  SpamdReply reply_;
  std::string problem_;
  State state_ = State::kMore;
};

}  // namespace checker
