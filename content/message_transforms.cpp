#include "content/message_transforms.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "content/pop3_wire.h"

namespace pop3 {

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define POP3_TRANSFORMS_SSE2 1
#endif

namespace {

using wire::kCr;
using wire::kTransformBlockSize;

constexpr uint32_t kUnstuffProbeSize = static_cast<uint32_t>(wire::kTerminator.size());
constexpr uint32_t kStuffProbeSize = static_cast<uint32_t>(wire::kPlainLineStart.size());
// The in-place unstuffing writes up to 3 bytes from a CR that may sit at the
// last block position; the fixed-up block length stays this far below the
// buffer's end.
constexpr uint32_t kUnstuffMaxBlock = wire::kUnstuffBufferSize - 4;

static_assert(kUnstuffProbeSize == 5 && kStuffProbeSize == 3);
static_assert(wire::kStuffedLineStart.size() == 4);
static_assert(wire::kTransformBlockSize + wire::kMimeVersionInsertLength <
              kUnstuffMaxBlock);

bool StartsWith(const uint8_t* bytes, std::string_view sequence) {
  return std::memcmp(bytes, sequence.data(), sequence.size()) == 0;
}

const uint8_t* AsBytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

uint8_t AsciiLower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// True when `data` begins with `prefix`, ASCII letters compared without
// regard to case.
bool BeginsNoCase(const uint8_t* data, uint32_t length, std::string_view prefix) {
  if (length < prefix.size()) {
    return false;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(data[i]) != AsciiLower(static_cast<uint8_t>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

const uint8_t* Find(const uint8_t* data, uint32_t length, std::string_view pattern) {
  return FindNoCase(data, length, AsBytes(pattern), static_cast<uint32_t>(pattern.size()));
}

// Both copies act only where a CR LF is followed by a dot ("\r\n." begins
// the terminator and both line-start forms); every other byte, a CR
// included, is copied as it is. This finds the next place to look at: the
// position of the first CR at or after `from` that is followed in the block
// by LF and a dot, or that is one of the last two bytes of block[0, end)
// (what follows it lies beyond the block); `end` when there is none.
uint32_t NextLineStartDot(const uint8_t* block, uint32_t from, uint32_t end) {
  uint32_t at = from;
#if defined(POP3_TRANSFORMS_SSE2)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i dot = _mm_set1_epi8('.');
  // An LF followed by a dot marks a candidate, whose CR is then checked: 16
  // starting positions per vector, 32 per step while whole steps fit (the
  // last load ends before `end`).
  auto lfDots = [&](uint32_t first) {
    const __m128i second =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + first + 1)), lf);
    const __m128i third =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + first + 2)), dot);
    return _mm_and_si128(second, third);
  };
  auto confirm = [&](uint32_t first, unsigned hits) -> uint32_t {
    for (; hits != 0; hits &= hits - 1) {
      const uint32_t candidate = first + static_cast<uint32_t>(std::countr_zero(hits));
      if (block[candidate] == kCr) {
        return candidate;
      }
    }
    return end;
  };
  while (at + 34 <= end) {
    const __m128i low = lfDots(at);
    const __m128i high = lfDots(at + 16);
    if (_mm_movemask_epi8(_mm_or_si128(low, high)) != 0) {
      uint32_t found = confirm(at, static_cast<unsigned>(_mm_movemask_epi8(low)));
      if (found == end) {
        found = confirm(at + 16, static_cast<unsigned>(_mm_movemask_epi8(high)));
      }
      if (found != end) {
        return found;
      }
    }
    at += 32;
  }
  while (at + 18 <= end) {
    const uint32_t found = confirm(at, static_cast<unsigned>(_mm_movemask_epi8(lfDots(at))));
    if (found != end) {
      return found;
    }
    at += 16;
  }
#endif
  while (at + 2 < end) {
    const void* found = std::memchr(block + at, kCr, end - 2 - at);
    if (found == nullptr) {
      at = end - 2;
      break;
    }
    at = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - block);
    if (block[at + 1] == wire::kLf && block[at + 2] == '.') {
      return at;
    }
    ++at;
  }
  for (; at < end; ++at) {
    if (block[at] == kCr) {
      return at;
    }
  }
  return end;
}

// One block of the source as the scans see it: `length` bytes in `bytes`
// (after any fix-up), continued by the source bytes from `sourceEnd` on.
struct Block {
  HostObject* source;
  const uint8_t* bytes;
  uint32_t length;
  uint64_t sourceEnd;
  // Set once a read of the bytes after the block failed: from then on the
  // source counts as ending at the block end.
  HostError readFailure = ERR_OK;

  // Fills the zeroed `probe` with `size` bytes of the stream from block
  // position `at` on. Bytes the source does not deliver stay zero.
  void FillProbe(uint32_t at, uint8_t* probe, uint32_t size) {
    const uint32_t inBlock = std::min(size, length - at);
    std::memcpy(probe, bytes + at, inBlock);
    if (inBlock == size || HostFailed(readFailure)) {
      return;
    }
    uint32_t got = 0;
    const HostError read = host::ReadAt(source, &got, sourceEnd, probe + inBlock, size - inBlock);
    if (HostFailed(read)) {
      std::memset(probe + inBlock, 0, size - inBlock);
      readFailure = read;
    }
  }

  // The source position after the scan ended at block position `scanEnd`
  // (at most a few bytes beyond the block when a sequence straddled its end).
  uint64_t NextSourcePosition(uint32_t scanEnd) const { return sourceEnd + (scanEnd - length); }
};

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

// Reads the next block into the front of `buffer`; n 0 at the end. Nothing
// looks at the buffer beyond n, so it is not cleared first.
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

  uint8_t buffer[wire::kUnstuffBufferSize] = {};
  uint64_t sourcePosition = 0;
  uint64_t destinationPosition = 0;
  bool fixupApplied = (fixup == nullptr);
  HostError failure = ERR_OK;

  for (;;) {
    uint32_t n = 0;
    if (!ReadNextBlock(source, sourcePosition, buffer, &n, &failure)) {
      break;
    }
    Block block{source, buffer, n, sourcePosition + n};
    if (!fixupApplied) {
      fixupApplied = true;
      block.length = std::min(fixup(buffer, n, wire::kUnstuffBufferSize), kUnstuffMaxBlock);
    }

    // Unstuff in place: the output never overtakes the scan.
    uint32_t scan = 0;
    uint32_t out = 0;
    bool terminated = false;
    while (scan < block.length) {
      const uint32_t cr = NextLineStartDot(buffer, scan, block.length);
      if (cr != scan && out != scan) {
        std::memmove(buffer + out, buffer + scan, cr - scan);
      }
      out += cr - scan;
      scan = cr;
      if (cr == block.length) {
        break;
      }
      uint8_t probe[kUnstuffProbeSize] = {};
      block.FillProbe(cr, probe, kUnstuffProbeSize);
      if (StartsWith(probe, wire::kTerminator)) {
        terminated = true;
        break;
      }
      if (StartsWith(probe, wire::kStuffedLineStart)) {
        std::memcpy(buffer + out, wire::kPlainLineStart.data(),
                    wire::kPlainLineStart.size());
        out += static_cast<uint32_t>(wire::kPlainLineStart.size());
        scan += static_cast<uint32_t>(wire::kStuffedLineStart.size());
      } else {
        buffer[out++] = kCr;
        scan += 1;
      }
    }

    const HostError written = WriteRun(destination, &destinationPosition, buffer, out);
    if (HostFailed(written)) {
      failure = written;
      break;
    }
    if (HostFailed(block.readFailure)) {
      failure = block.readFailure;
      break;
    }
    if (terminated) {
      break;
    }
    sourcePosition = block.NextSourcePosition(scan);
  }

  const HostError sized = host::SetSize(destination, destinationPosition);
  return HostFailed(failure) ? failure : sized;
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

  uint8_t buffer[kTransformBlockSize];
  uint64_t sourcePosition = 0;
  uint64_t destinationPosition = 0;
  HostError failure = ERR_OK;

  for (;;) {
    uint32_t n = 0;
    if (!ReadNextBlock(source, sourcePosition, buffer, &n, &failure)) {
      break;
    }
    Block block{source, buffer, n, sourcePosition + n};

    // Runs go out straight from the block. A plain line start inside the
    // block ends a run after its dot, and the next run begins at that dot
    // again, which doubles it; one that straddles the block end is written
    // whole from the constant.
    uint32_t runStart = 0;
    uint32_t scan = 0;
    while (scan < n && HostSucceeded(failure)) {
      const uint32_t cr = NextLineStartDot(buffer, scan, n);
      if (cr == n) {
        break;
      }
      uint8_t probe[kStuffProbeSize] = {};
      block.FillProbe(cr, probe, kStuffProbeSize);
      if (!StartsWith(probe, wire::kPlainLineStart)) {
        scan = cr + 1;
        continue;
      }
      scan = cr + kStuffProbeSize;
      if (scan <= n) {
        failure = WriteRun(destination, &destinationPosition, buffer + runStart, scan - runStart);
        runStart = scan - 1;
      } else {
        failure = WriteRun(destination, &destinationPosition, buffer + runStart, cr - runStart);
        if (HostSucceeded(failure)) {
          failure =
              WriteRun(destination, &destinationPosition, AsBytes(wire::kStuffedLineStart),
                       static_cast<uint32_t>(wire::kStuffedLineStart.size()));
        }
        runStart = scan;
      }
    }
    if (HostSucceeded(failure) && runStart < n) {
      failure = WriteRun(destination, &destinationPosition, buffer + runStart, n - runStart);
    }
    if (HostSucceeded(failure)) {
      failure = block.readFailure;
    }
    if (HostFailed(failure)) {
      break;
    }
    sourcePosition = block.NextSourcePosition(std::max(scan, n));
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
  if (HostSucceeded(failure_)) {
    const HostError written = WriteRun(destination_, &position_, data, size);
    if (HostFailed(written)) {
      failure_ = written;
    }
  }
}

uint32_t AddMimeVersion(uint8_t* buffer, uint32_t length, uint32_t capacity) {
  if (buffer == nullptr) {
    return length;
  }
  const uint8_t* blank = Find(buffer, length, wire::kBlankLine);
  const uint8_t* contentType = Find(buffer, length, wire::kContentTypeField);
  const uint8_t* mimeVersion = Find(buffer, length, wire::kMimeVersionField);
  if (contentType == nullptr) {
    return length;
  }
  if (blank != nullptr && blank < contentType) {
    return length;  // the field is in the body
  }
  // The field may also be the message's first line, with no CR LF before it.
  if (mimeVersion != nullptr ||
      BeginsNoCase(buffer, length, wire::kMimeVersionField.substr(2))) {
    return length;
  }
  if (static_cast<uint64_t>(length) + wire::kMimeVersionInsertLength >= capacity) {
    return length;
  }
  const uint32_t at = static_cast<uint32_t>(contentType - buffer);
  std::memmove(buffer + at + wire::kMimeVersionInsertLength, buffer + at, length - at);
  std::memcpy(buffer + at, wire::kMimeVersionField.data(), wire::kMimeVersionField.size());
  std::memcpy(buffer + at + wire::kMimeVersionField.size(), wire::kMimeVersionValue.data(),
              wire::kMimeVersionValue.size());
  return length + wire::kMimeVersionInsertLength;
}

const uint8_t* FindNoCase(const uint8_t* data, uint32_t length, const uint8_t* pattern,
                          uint32_t patternLength) {
  if (data == nullptr || pattern == nullptr || length == 0 || patternLength == 0 ||
      length < patternLength) {
    return nullptr;
  }
  const uint32_t lastStart = length - patternLength;
  for (uint32_t i = 0; i <= lastStart; ++i) {
    if (data[i] != pattern[0]) {
      continue;
    }
    uint32_t k = 1;
    while (k < patternLength && AsciiLower(data[i + k]) == AsciiLower(pattern[k])) {
      ++k;
    }
    if (k == patternLength) {
      return data + i;
    }
  }
  return nullptr;
}

}  // namespace pop3
