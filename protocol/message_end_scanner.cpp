#include "protocol/message_end_scanner.h"

#include <cstring>

#include "protocol/pop3_wire.h"

namespace pop3 {

namespace {

using wire::kCr;
using wire::kLf;

constexpr uint8_t kDotByte = '.';

}  // namespace

MessageEndScanner::Step MessageEndScanner::Advance(uint8_t byte) {
  switch (state_) {
    case State::kStart:
    case State::kLineStart:
      state_ = byte == kDotByte ? (state_ == State::kStart ? State::kStartDot : State::kDot)
               : byte == kCr    ? State::kCr
               : byte == kLf    ? State::kLooseLineStart
                                : State::kMidLine;
      return Step::kMore;
    case State::kLooseLineStart:
      state_ = byte == kDotByte ? State::kLooseDot
               : byte == kCr    ? State::kCr
               : byte == kLf    ? State::kLooseLineStart
                                : State::kMidLine;
      return Step::kMore;
    case State::kMidLine:
      state_ = byte == kCr ? State::kCr : byte == kLf ? State::kLooseLineStart : State::kMidLine;
      return Step::kMore;
    case State::kCr:
      // The CR was a bare one unless this is its LF: a line start either
      // way, and this byte is the first of the next line.
      if (byte == kLf) {
        state_ = State::kLineStart;
        return Step::kMore;
      }
      state_ = byte == kDotByte ? State::kLooseDot : byte == kCr ? State::kCr : State::kMidLine;
      return Step::kMore;
    case State::kStartDot:
    case State::kDot:
      if (byte == kDotByte && state_ == State::kDot) {
        stuffed_ = true;  // the first line's dots are left as they are
      }
      if (byte == kLf) {
        state_ = State::kAmbiguous;  // ".\n" after CR LF
        return Step::kAmbiguous;
      }
      state_ = byte == kCr ? State::kDotCr : State::kMidLine;
      return Step::kMore;
    case State::kLooseDot:
      if (byte == kLf) {
        state_ = State::kAmbiguous;  // ".\n" after a bare LF or CR
        return Step::kAmbiguous;
      }
      state_ = byte == kCr ? State::kLooseDotCr : State::kMidLine;
      return Step::kMore;
    case State::kDotCr:
      if (byte == kLf) {
        return Step::kEnd;
      }
      state_ = State::kAmbiguous;  // ".\r" and no LF: a bare CR ends the dot line
      return Step::kAmbiguous;
    case State::kLooseDotCr:
      // Ended by CR LF or a bare CR, after a bare line break.
      state_ = State::kAmbiguous;
      return Step::kAmbiguous;
    case State::kAmbiguous:
      return Step::kAmbiguous;
  }
  return Step::kMore;
}

uint32_t MessageEndScanner::Feed(const uint8_t* bytes, uint32_t length) {
  uint32_t i = 0;
  while (i < length) {
    if (state_ == State::kMidLine) {
      // Inside a line only a CR or an LF can change the state: jump to the
      // first of them.
      const void* const lf = std::memchr(bytes + i, kLf, length - i);
      uint32_t stop =
          lf != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - bytes) : length;
      const void* const cr = std::memchr(bytes + i, kCr, stop - i);
      if (cr != nullptr) {
        stop = static_cast<uint32_t>(static_cast<const uint8_t*>(cr) - bytes);
      }
      i = stop;
      if (i == length) {
        break;
      }
    }
    const Step step = Advance(bytes[i++]);
    if (step == Step::kEnd) {
      return i;
    }
    if (step == Step::kAmbiguous) {
      return 0;
    }
  }
  return 0;
}

}  // namespace pop3
