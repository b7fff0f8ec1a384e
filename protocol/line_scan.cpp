#include "protocol/line_scan.h"

#include <bit>
#include <cstring>

#include "protocol/pop3_wire.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define POP3_TRANSFORMS_SSE2 1
#endif

namespace pop3 {

using wire::kCr;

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

}  // namespace pop3
