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
// The dot-line policy, the one rule every place that looks for a body's end
// keeps: a line break is CR LF, a bare LF or a bare CR (readers differ in
// which of them they take: many end a line at a bare LF, some at a bare CR);
// a dot line is a lone dot between two line breaks, or between the stream's
// start and a line break. A dot line whose breaks are both CR LF (the first
// may be the stream's start) ends the body. Any other dot line is
// ambiguous: a reader that takes bare LFs or CRs as line ends would end the
// body there, this rule would not, so the two would read what follows
// differently (the rest of the body as the next answer). An ambiguous dot
// line is a fault the caller must end the session for; the scanner stops
// there (Ambiguous()). Bare LFs and CRs elsewhere (inside lines, or before
// lines that are not a lone dot) are content.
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
  // An ambiguous dot line was fed: the stream has no end this rule and
  // every reader agree on. Feed finds nothing more until Reset.
  bool Ambiguous() const { return state_ == State::kAmbiguous; }

  // Scans `length` more bytes of the stream. Answers the number of them up
  // to and including the LF of the dot line, or 0 when the body has not
  // ended within them (or an ambiguous dot line came: see Ambiguous). After
  // an end was found the scanner must be Reset before it is fed again.
  // REQUIRES: `bytes` is valid for `length` bytes (null only with 0).
  uint32_t Feed(const uint8_t* bytes, uint32_t length);

 private:
  // Where the last bytes seen stand: at the stream's start, inside a line,
  // after a CR (a CR LF or a bare CR, as the next byte tells), at a line
  // start after CR LF, at a line start after a bare LF or CR, after a dot
  // at the stream's start or either kind of line start, after such a dot's
  // CR; or past an ambiguous dot line.
  enum class State : uint8_t {
    kStart,
    kMidLine,
    kCr,
    kLineStart,
    kLooseLineStart,
    kStartDot,
    kDot,
    kLooseDot,
    kDotCr,
    kLooseDotCr,
    kAmbiguous,
  };
  enum class Step : uint8_t { kMore, kEnd, kAmbiguous };

  // Advances over one byte.
  Step Advance(uint8_t byte);

  State state_ = State::kStart;
  bool stuffed_ = false;
};

}  // namespace pop3
