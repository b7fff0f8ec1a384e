#include "content/dot_codec.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "protocol/line_scan.h"
#include "protocol/pop3_wire.h"

namespace pop3 {

namespace {

using wire::kTransformBlockSize;

// The in-place unstuffing writes up to 3 bytes from a CR that may sit at the
// last block position; the fixed-up block length stays this far below the
// buffer's end.
constexpr uint32_t kUnstuffMaxBlock = wire::kUnstuffBufferSize - 4;
// The bytes of a block the stuffing scan carries into the next one.
constexpr uint32_t kStuffCarry = static_cast<uint32_t>(wire::kPlainLineStart.size()) - 1;

static_assert(wire::kStuffedLineStart.size() == 4 && kStuffCarry == 2);
static_assert(wire::kTransformBlockSize + wire::kMimeVersionInsertLength < kUnstuffMaxBlock);

// Writes `size` bytes at `*position` and advances it by the count stored.
// A write that stores fewer bytes than asked counts as failed.
HostError WriteRun(HostObject* io, uint64_t* position, const uint8_t* data, uint32_t size) {
  if (size == 0) {
    return ERR_OK;
  }
  uint32_t written = 0;
  const HostError result = host::WriteAt(io, &written, *position, data, size);
  if (HostFailed(result)) {
    return result;
  }
  written = std::min(written, size);
  *position += written;
  return written == size ? result : ERR_UNEXPECTED;
}

// Reads the block at `position` into `buffer` (kTransformBlockSize bytes).
// False at the source's end, and after a failed read, which is kept in
// *failure.
bool ReadNextBlock(HostObject* source, uint64_t position, uint8_t* buffer, uint32_t* n,
                   HostError* failure) {
  *n = 0;
  const HostError result = host::ReadAt(source, n, position, buffer, kTransformBlockSize);
  if (HostFailed(result)) {
    *failure = result;
    return false;
  }
  *n = std::min(*n, kTransformBlockSize);
  return *n != 0;
}

}  // namespace

HostError UnstuffMessage(HostObject* source, HostObject* destination, ChunkFixup fixup) {
  if (source == nullptr || destination == nullptr) {
    return ERR_BAD_POINTER;
  }
  // A failed clearing is made good by the final SetSize, which is reported.
  host::SetSize(destination, 0);
  MessageUnstuffer unstuffer;
  unstuffer.Begin(destination, fixup);
  uint8_t block[kTransformBlockSize];
  uint64_t position = 0;
  HostError failure = ERR_OK;
  for (;;) {
    uint32_t n = 0;
    if (!ReadNextBlock(source, position, block, &n, &failure)) {
      break;
    }
    failure = unstuffer.Feed(block, n);
    if (HostFailed(failure) || unstuffer.Terminated()) {
      break;
    }
    position += n;
  }
  if (HostSucceeded(failure) || !unstuffer.Failed()) {
    // The source ended (or could not be read further): what is held back
    // goes out, and the destination is cut to the plain form.
    const HostError finished = unstuffer.Finish();
    return HostFailed(failure) ? failure : finished;
  }
  // A write failed: the destination keeps what was written.
  host::SetSize(destination, unstuffer.Written());
  return failure;
}

HostError StuffMessage(HostObject* source, HostObject* destination) {
  if (source == nullptr || destination == nullptr) {
    return ERR_BAD_POINTER;
  }
  // The result is written from the start and is never shorter than the
  // source: destination bytes below the source's size are overwritten in
  // place (cheaper than freeing them and growing the destination again), and
  // only those beyond are cut off now.
  uint64_t sourceSize = 0;
  uint64_t destinationSize = 0;
  const uint64_t kept = HostSucceeded(host::GetSize(source, &sourceSize)) &&
                                HostSucceeded(host::GetSize(destination, &destinationSize))
                            ? std::min(sourceSize, destinationSize)
                            : 0;
  const HostError cleared = host::SetSize(destination, kept);

  // The block behind the last bytes of the one before: a "\r\n." that a
  // block end cuts through is found whole in the next scan.
  uint8_t buffer[kStuffCarry + kTransformBlockSize];
  uint32_t carried = 0;
  uint64_t sourcePosition = 0;
  uint64_t destinationPosition = 0;
  HostError failure = ERR_OK;

  for (;;) {
    uint32_t n = 0;
    if (!ReadNextBlock(source, sourcePosition, buffer + carried, &n, &failure)) {
      break;
    }
    sourcePosition += n;
    const uint32_t length = carried + n;
    // Runs go out straight from the block, from the first byte not written
    // yet; a plain line start ends a run after its dot, and the next run
    // begins at that dot again, which doubles it.
    uint32_t runStart = carried;
    uint32_t scan = 0;
    while (scan < length && HostSucceeded(failure)) {
      const uint32_t cr = NextLineStartDot(buffer, scan, length);
      if (cr + wire::kPlainLineStart.size() > length) {
        break;  // none, or one the next block decides
      }
      if (buffer[cr + 1] != wire::kLf || buffer[cr + 2] != '.') {
        scan = cr + 1;
        continue;
      }
      const uint32_t dot = cr + 2;
      failure = WriteRun(destination, &destinationPosition, buffer + runStart, dot + 1 - runStart);
      runStart = dot;
      scan = dot + 1;
    }
    if (HostSucceeded(failure) && runStart < length) {
      failure = WriteRun(destination, &destinationPosition, buffer + runStart, length - runStart);
    }
    if (HostFailed(failure)) {
      break;
    }
    carried = std::min(length, kStuffCarry);
    std::memmove(buffer, buffer + length - carried, carried);
  }

  // The terminator goes out in every case, so the client sees a complete
  // response; a failure before it is still what the copy answers.
  uint32_t written = 0;
  HostError result =
      host::WriteAt(destination, &written, destinationPosition, wire::kTerminator.data(),
                    static_cast<uint32_t>(wire::kTerminator.size()));
  if (HostSucceeded(result) && written != wire::kTerminator.size()) {
    result = ERR_UNEXPECTED;
  }
  if (HostFailed(cleared) || destinationPosition + written < kept) {
    // Old bytes may still follow the result: cut them off.
    const HostError sized = host::SetSize(destination, destinationPosition + written);
    if (HostFailed(sized) && HostSucceeded(failure)) {
      failure = sized;
    }
  }
  return HostFailed(failure) ? failure : result;
}

// MessageUnstuffer

namespace {

enum class LineStart { kPlainCr, kStuffed, kTerminator, kUndecided };

// What the CR at data[0] begins, with `available` bytes from it on. Bytes
// past the source's end (`final`) count as zero, as UnstuffMessage's probe.
LineStart DecideLineStart(const uint8_t* data, uint32_t available, bool final) {
  const std::string_view stuffed = wire::kStuffedLineStart;
  const std::string_view terminator = wire::kTerminator;
  for (uint32_t i = 1; i < terminator.size(); ++i) {
    if (i == available) {
      return final ? LineStart::kPlainCr : LineStart::kUndecided;
    }
    if (i == stuffed.size() - 1 && data[i] == static_cast<uint8_t>(stuffed[i])) {
      return LineStart::kStuffed;  // "\r\n.." whatever follows
    }
    if (data[i] != static_cast<uint8_t>(terminator[i])) {
      return LineStart::kPlainCr;
    }
  }
  return LineStart::kTerminator;
}

}  // namespace

HostError MessageUnstuffer::Begin(HostObject* destination, ChunkFixup fixup) {
  destination_ = destination;
  fixup_ = fixup;
  position_ = 0;
  consumed_ = 0;
  terminated_ = false;
  firstDone_ = false;
  firstLength_ = 0;
  heldLength_ = 0;
  // The destination is not cleared: the plain form overwrites it from the
  // start, and Finish cuts off whatever lies beyond.
  failure_ = destination == nullptr ? ERR_BAD_POINTER : ERR_OK;
  return failure_;
}

void MessageUnstuffer::Reset() {
  destination_ = nullptr;
  failure_ = ERR_NOT_AVAILABLE;
}

HostError MessageUnstuffer::Feed(const uint8_t* bytes, uint32_t length) {
  if (HostFailed(failure_)) {
    return failure_;
  }
  if (length == 0) {
    return ERR_OK;
  }
  consumed_ += length;
  if (!firstDone_) {
    // The fix-up sees the first block as UnstuffMessage reads it.
    const uint32_t take = std::min(length, kTransformBlockSize - firstLength_);
    std::memcpy(first_ + firstLength_, bytes, take);
    firstLength_ += take;
    bytes += take;
    length -= take;
    if (firstLength_ < kTransformBlockSize) {
      return ERR_OK;
    }
    firstDone_ = true;
    const uint32_t fixed =
        fixup_ != nullptr ? std::min(fixup_(first_, firstLength_, sizeof first_), kUnstuffMaxBlock)
                          : firstLength_;
    Continue(first_, fixed, false);
  }
  Continue(bytes, length, false);
  Flush();
  return HostFailed(failure_) ? failure_ : ERR_OK;
}

HostError MessageUnstuffer::Finish() {
  if (HostFailed(failure_)) {
    return failure_;
  }
  if (!firstDone_) {
    firstDone_ = true;
    // A short source: its only block, as UnstuffMessage reads it. An empty
    // one is not fixed up.
    const uint32_t fixed =
        fixup_ != nullptr && firstLength_ != 0
            ? std::min(fixup_(first_, firstLength_, sizeof first_), kUnstuffMaxBlock)
            : firstLength_;
    Continue(first_, fixed, true);
  } else {
    Continue(nullptr, 0, true);
  }
  Flush();
  if (HostFailed(failure_)) {
    return failure_;
  }
  failure_ = host::SetSize(destination_, position_);
  return failure_;
}

void MessageUnstuffer::Continue(const uint8_t* data, uint32_t length, bool final) {
  if (terminated_ || HostFailed(failure_)) {
    return;
  }
  if (heldLength_ != 0) {
    // The held line start, continued by the first bytes of `data`: enough
    // to decide it (a line start needs 5 bytes), and the bytes it uses.
    uint8_t joint[sizeof held_ + 8];
    std::memcpy(joint, held_, heldLength_);
    const uint32_t borrowed = std::min<uint32_t>(length, sizeof joint - heldLength_);
    if (borrowed != 0) {
      std::memcpy(joint + heldLength_, data, borrowed);
    }
    const uint32_t jointLength = heldLength_ + borrowed;
    const uint32_t heldBefore = heldLength_;
    heldLength_ = 0;
    const bool jointFinal = final && borrowed == length;
    const uint32_t used = Scan(joint, jointLength, jointFinal);
    if (terminated_ || HostFailed(failure_)) {
      return;
    }
    if (used < jointLength && borrowed == length) {
      // All of `data` went into the joint and a line start is still open.
      heldLength_ = jointLength - used;
      std::memmove(held_, joint + used, heldLength_);
      return;
    }
    // The joint's rest is `data`'s own: scanned again below.
    const uint32_t fromData = used > heldBefore ? used - heldBefore : 0;
    data += fromData;
    length -= fromData;
  }
  const uint32_t used = Scan(data, length, final);
  if (!terminated_ && HostSucceeded(failure_) && used < length) {
    heldLength_ = length - used;
    std::memcpy(held_, data + used, heldLength_);
  }
}

uint32_t MessageUnstuffer::Scan(const uint8_t* data, uint32_t length, bool final) {
  uint32_t runStart = 0;
  uint32_t at = 0;
  while (at < length && HostSucceeded(failure_)) {
    const uint32_t cr = NextLineStartDot(data, at, length);
    if (cr == length) {
      break;
    }
    switch (DecideLineStart(data + cr, length - cr, final)) {
      case LineStart::kPlainCr:
        at = cr + 1;
        break;
      case LineStart::kStuffed:
        // "\r\n." goes out with the run; the second dot is dropped.
        Write(data + runStart, cr + 3 - runStart);
        runStart = cr + 4;
        at = runStart;
        break;
      case LineStart::kTerminator:
        Write(data + runStart, cr - runStart);
        terminated_ = true;
        return length;
      case LineStart::kUndecided:
        Write(data + runStart, cr - runStart);
        return cr;
    }
  }
  Write(data + runStart, length - runStart);
  return length;
}

void MessageUnstuffer::Write(const uint8_t* data, uint32_t size) {
  if (HostFailed(failure_) || size == 0) {
    return;
  }
  // Runs are gathered and written a block at a time; one as large as the
  // buffer goes out straight.
  if (outLength_ + size > sizeof out_) {
    Flush();
  }
  if (size >= sizeof out_) {
    const HostError written = WriteRun(destination_, &position_, data, size);
    if (HostFailed(written)) {
      failure_ = written;
    }
    return;
  }
  std::memcpy(out_ + outLength_, data, size);
  outLength_ += size;
}

void MessageUnstuffer::Flush() {
  if (HostSucceeded(failure_) && outLength_ != 0) {
    const HostError written = WriteRun(destination_, &position_, out_, outLength_);
    if (HostFailed(written)) {
      failure_ = written;
    }
  }
  outLength_ = 0;
}

}  // namespace pop3
