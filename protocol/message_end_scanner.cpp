#include "protocol/message_end_scanner.h"

#include <cstring>

#include "protocol/pop3_wire.h"

namespace pop3 {

namespace {

using wire::kCr;
using wire::kLf;

constexpr uint8_t kDotByte = '.';
// A dot line after a line break: the terminator.
constexpr uint32_t kTerminatorSize = static_cast<uint32_t>(wire::kTerminator.size());
// The state after any byte depends on no more than this many bytes before
// it (the terminator but its last LF).
constexpr uint32_t kStateWindow = kTerminatorSize - 1;
static_assert(kTerminatorSize == 5);

// Position of the first terminator lying wholly in bytes[0, length), or
// `length` when there is none; *stuffed is set when a "\r\n.." lies before
// it. Looks only at each LF, which at most one in a line's bytes is.
uint32_t FindTerminator(const uint8_t* bytes, uint32_t length, bool* stuffed) {
  if (length < kTerminatorSize) {
    return length;
  }
  // The terminator's first LF is its second byte.
  const uint32_t lastLf = length - kTerminatorSize + 1;
  for (uint32_t at = 1; at <= lastLf;) {
    const void* found = std::memchr(bytes + at, kLf, lastLf + 1 - at);
    if (found == nullptr) {
      break;
    }
    const uint32_t lf = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - bytes);
    if (bytes[lf - 1] == kCr && bytes[lf + 1] == kDotByte) {
      if (bytes[lf + 2] == kCr && bytes[lf + 3] == kLf) {
        return lf - 1;
      }
      if (bytes[lf + 2] == kDotByte) {
        *stuffed = true;
      }
    }
    at = lf + 1;
  }
  return length;
}

}  // namespace

bool MessageEndScanner::Step(uint8_t byte) {
  switch (state_) {
    case State::kStart:
      state_ = byte == kDotByte ? State::kStartDot : byte == kCr ? State::kCr : State::kMidLine;
      return false;
    case State::kStartDot:
      state_ = byte == kCr ? State::kDotCr : State::kMidLine;
      return false;
    case State::kMidLine:
      state_ = byte == kCr ? State::kCr : State::kMidLine;
      return false;
    case State::kCr:
      state_ = byte == kLf ? State::kLineStart : byte == kCr ? State::kCr : State::kMidLine;
      return false;
    case State::kLineStart:
      state_ = byte == kDotByte ? State::kDot : byte == kCr ? State::kCr : State::kMidLine;
      return false;
    case State::kDot:
      if (byte == kDotByte) {
        stuffed_ = true;
      }
      state_ = byte == kCr ? State::kDotCr : State::kMidLine;
      return false;
    case State::kDotCr:
      if (byte == kLf) {
        return true;
      }
      state_ = byte == kCr ? State::kCr : State::kMidLine;
      return false;
  }
  return false;
}

uint32_t MessageEndScanner::Feed(const uint8_t* bytes, uint32_t length) {
  // The first bytes may finish a dot line that began in an earlier piece
  // (or at the stream's start): they go through the state.
  const uint32_t head = length < kStateWindow ? length : kStateWindow;
  for (uint32_t i = 0; i < head; ++i) {
    if (Step(bytes[i])) {
      return i + 1;
    }
  }
  if (head == length) {
    return 0;
  }
  // Any later end is a whole terminator inside the piece.
  const uint32_t at = FindTerminator(bytes, length, &stuffed_);
  if (at != length) {
    return at + kTerminatorSize;
  }
  // The state at the end follows from the last bytes alone; none of them
  // can end a dot line here, or the search would have found it.
  state_ = State::kMidLine;
  for (uint32_t i = length - kStateWindow; i < length; ++i) {
    Step(bytes[i]);
  }
  return 0;
}

}  // namespace pop3
