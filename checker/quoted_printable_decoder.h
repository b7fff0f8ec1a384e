// Decodes the body of a part declared quoted-printable and hands the
// decoded bytes on.
#pragma once

#include <string_view>

#include "checker/byte_sink.h"

namespace checker {

// Decodes quoted-printable as mail clients do, leniently: "=XX" with hex
// digits of either case gives the byte; '=' followed by blanks or CRs up to
// the line's LF is a soft line break (nothing); any other '=' stays as it
// is and what follows it is read afresh (so "==41" gives "=A", as some
// clients show it). Everything else, line ends included, passes unchanged.
// A broken soft break ("=  x") gives "=" for the '=' and its blanks: no
// match can span an '=' (the test string holds none), so the blanks do not
// matter. Holds at most one hex digit between pieces.
class QuotedPrintableDecoder {
 public:
  // "*out" must outlive the decoder.
  explicit QuotedPrintableDecoder(ByteSink* out) : out_(out) {}

  void Feed(std::string_view bytes);
  // The body ended: a pending '=' (and digit) is given as it was.
  void Finish();

 private:
  enum class State {
    kText,
    kEquals,     // after '='
    kHexDigit,   // after '=' and one hex digit (in `digit_`)
    kSoftBreak,  // after '=' and blanks or CRs
  };

  ByteSink* const out_;
  State state_ = State::kText;
  char digit_ = 0;
};

// The value of a hex digit of either case, or -1.
int HexValue(char c);

}  // namespace checker
