// clamd's answer to a zINSTREAM command: one line ended by a NUL byte,
// "stream: OK", "stream: NAME FOUND" or "... ERROR".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace checker {

struct ClamdReply {
  enum class Kind {
    kClean,      // stream: OK
    kFound,      // stream: NAME FOUND
    kError,      // clamd's own error ("INSTREAM size limit exceeded. ERROR")
    kMalformed,  // anything else: not a verdict
  };
  Kind kind = Kind::kMalformed;
  std::string signature;  // kFound
  // The reply as one printable line (for the log), or what was wrong.
  std::string text;
};

// Parses one reply line, its NUL (or a line break) already removed.
ClamdReply ParseClamdReply(std::string_view line);

// Inside a session (zIDSESSION) each reply begins with the number of the
// request it answers: "2: stream: OK". Answers that number (1 or more) and
// puts the reply behind it in *rest; 0, with *rest the whole line, when the
// line does not begin so.
uint64_t SplitRequestNumber(std::string_view line, std::string_view* rest);

// Whether `bytes` begin with what clamd sends, unnumbered and ended by a
// line feed, on a session left without a command past its ReadTimeout,
// before it closes it: no answer to any request.
bool IsIdleTimeoutNotice(std::string_view bytes);

// Gathers the reply from pieces of any size up to its NUL byte.
class ClamdReplyReader {
 public:
  static constexpr size_t kMaxReply = 4096;
  enum class State { kMore, kComplete, kTooLong };

  // Takes bytes up to the NUL that ends the reply; bytes after it are not
  // part of it, only noted in trailing().
  State Feed(std::string_view bytes);
  State state() const { return state_; }
  // True once bytes came after the NUL: clamd sends none (it closes after
  // its one reply), so the caller takes them for a peer that is not clamd.
  bool trailing() const { return trailing_; }
  // The reply so far (without the NUL).
  const std::string& line() const { return line_; }
  // The verdict: a reply cut short (the daemon closed before the NUL, or
  // it ran past kMaxReply) is malformed.
  ClamdReply Reply() const;

 private:
  std::string line_;
  State state_ = State::kMore;
  bool trailing_ = false;
};

}  // namespace checker
