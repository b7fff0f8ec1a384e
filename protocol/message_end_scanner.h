// Finds the end of a multi-line body in a byte stream that arrives in pieces.
#pragma once

#include <cstdint>

namespace pop3 {

// The body ends with its first lone dot line: a dot and CR LF at the very
// start of the stream, or right after a CR LF. The scanner keeps what it
// needs of the bytes seen so far (where the last of them stand in a
// possible "\r\n.\r\n"), so each byte is looked at once whatever the
// pieces are.
//
// It also notes whether a dot-stuffed line ("\r\n..") came before the end:
// without one (and without the MIME-Version fix-up) the body's plain form is
// its wire form less the terminator. A ".." at the very start of the stream
// does not count: the transforms leave the first line's dots as they are.
class MessageEndScanner {
 public:
  // The next byte fed is the stream's first, at a line start.
  void Reset() {
    state_ = State::kStart;
    stuffed_ = false;
  }
  // A "\r\n.." came before the end (or in what was fed so far).
  bool SawStuffedLine() const { return stuffed_; }

  // Scans `length` more bytes of the stream. Answers the number of them up
  // to and including the LF of the dot line, or 0 when the body has not
  // ended within them. After an end was found the scanner must be Reset
  // before it is fed again.
  // REQUIRES: `bytes` is valid for `length` bytes (null only with 0).
  uint32_t Feed(const uint8_t* bytes, uint32_t length);

 private:
  // Where the last bytes seen stand: at the stream's start, inside a line,
  // after a CR, at a line start (after CR LF), after a dot at a line start,
  // after a dot at the stream's start, after such a dot's CR.
  enum class State : uint8_t { kStart, kMidLine, kCr, kLineStart, kDot, kStartDot, kDotCr };

  // Advances over one byte; true when it is the LF that ends the dot line.
  bool Step(uint8_t byte);

  State state_ = State::kStart;
  bool stuffed_ = false;
};

}  // namespace pop3
