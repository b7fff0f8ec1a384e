#include "checker/base64_line_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define POP3_CHECKER_SSE2 1
#endif

namespace checker {

namespace {

// Longest line kept whole before it is decoded in place.
constexpr size_t kMaxBufferedLine = 4096;

constexpr int8_t kPad = -1;
constexpr int8_t kOther = -2;

// Value of each byte in base64: 0..63, kPad for '=', kOther for the rest.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) {
    v = kOther;
  }
  for (size_t i = 0; i < 26; ++i) {
    t[static_cast<size_t>('A') + i] = static_cast<int8_t>(i);
    t[static_cast<size_t>('a') + i] = static_cast<int8_t>(26 + i);
  }
  for (size_t i = 0; i < 10; ++i) {
    t[static_cast<size_t>('0') + i] = static_cast<int8_t>(52 + i);
  }
  t[static_cast<size_t>('+')] = 62;
  t[static_cast<size_t>('/')] = 63;
  t[static_cast<size_t>('=')] = kPad;
  return t;
}();

int Base64Value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

// The bits each base64 character gives at each place of a 4-character
// quantum (0 for other bytes).
constexpr std::array<std::array<uint32_t, 256>, 4> kQuantumBits = [] {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (size_t place = 0; place < 4; ++place) {
    for (size_t i = 0; i < 256; ++i) {
      // Negative: padding or not base64.
      const int v = kBase64Values[i];  // NOLINT(bugprone-signed-char-misuse): signed on purpose
      t[place][i] = v >= 0 ? static_cast<uint32_t>(v) << (18 - 6 * place) : 0;
    }
  }
  return t;
}();

// What the bytes of a line are, as bit flags.
constexpr uint8_t kLineValue = 1;  // base64 alphabet
constexpr uint8_t kLinePad = 2;    // '='
constexpr uint8_t kLineCr = 4;
constexpr uint8_t kLineOther = 8;  // anything else: not a base64 line
constexpr std::array<uint8_t, 256> kLineBytes = [] {
  std::array<uint8_t, 256> t{};
  for (size_t i = 0; i < t.size(); ++i) {
    t[i] = kBase64Values[i] >= 0 ? kLineValue : kBase64Values[i] == kPad ? kLinePad : kLineOther;
  }
  t[static_cast<size_t>('\r')] = kLineCr;
  return t;
}();

// The flags of all bytes of [begin, end) together; may stop early once
// kLineOther is among them.
uint8_t LineKinds(const char* begin, const char* end) {
  uint8_t seen = 0;
  const char* p = begin;
#if defined(POP3_CHECKER_SSE2)
  // 16 bytes at a time. The signed compares also turn away bytes from 0x80
  // on, which are negative.
  const __m128i lowerCase = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i folded = _mm_or_si128(x, lowerCase);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i sign =
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')), _mm_cmpeq_epi8(x, _mm_set1_epi8('/')));
    const __m128i value = _mm_or_si128(_mm_or_si128(letter, digit), sign);
    const __m128i pad = _mm_cmpeq_epi8(x, _mm_set1_epi8('='));
    const __m128i cr = _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'));
    const int valueBits = _mm_movemask_epi8(value);
    const int padBits = _mm_movemask_epi8(pad);
    const int crBits = _mm_movemask_epi8(cr);
    seen |= static_cast<uint8_t>((valueBits != 0 ? kLineValue : 0) | (padBits != 0 ? kLinePad : 0) |
                                 (crBits != 0 ? kLineCr : 0));
    if ((valueBits | padBits | crBits) != 0xffff) {
      return static_cast<uint8_t>(seen | kLineOther);
    }
  }
#endif
  for (; p < end; ++p) {
    seen |= kLineBytes[static_cast<unsigned char>(*p)];
  }
  return seen;
}

}  // namespace

void Base64LineDecoder::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (lineIsBase64_ && line_.empty() && !overlong_) {
      // Nothing of the line is held: when it ends within reach, it is
      // judged whole. (Bytes of it before `p`, if any, were CRs or have been
      // decoded already; fewer than 4096 bytes can hold no decoding point.)
      const size_t reach = std::min(static_cast<size_t>(end - p), kMaxBufferedLine - 1);
      const auto* lineEnd = static_cast<const char*>(std::memchr(p, '\n', reach));
      if (lineEnd != nullptr) {
        WholeLine(p, lineEnd);
        p = lineEnd + 1;
        continue;
      }
    }
    if (!lineIsBase64_) {
      // The rest of this line does not matter.
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (p == nullptr) {
        return;
      }
    }
    const char* run = p;
    while (p < end && Base64Value(*p) != kOther) {
      ++p;
    }
    line_.append(run, static_cast<size_t>(p - run));
    if (line_.size() >= kMaxBufferedLine) {
      // An overlong line that is still base64: decode what is held.
      Decode(line_.data(), line_.data() + line_.size());
      line_.clear();
      overlong_ = true;
    }
    if (p == end) {
      return;
    }
    const char c = *p++;
    if (c == '\n') {
      EndLine();
    } else if (c != '\r') {
      if (overlong_) {
        // Part of the line is decoded already: the rest of what came before
        // this byte goes too, so that how much of the line is decoded does
        // not depend on where the pieces were cut.
        Decode(line_.data(), line_.data() + line_.size());
      }
      lineIsBase64_ = false;
      line_.clear();
    }
  }
}

void Base64LineDecoder::WholeLine(const char* begin, const char* end) {
  // CRs at the line's end are left out; any others are looked at below.
  const char* last = end;
  while (last > begin && last[-1] == '\r') {
    --last;
  }
  const uint8_t seen = LineKinds(begin, last);
  if ((seen & kLineOther) != 0) {
    EndRun();  // not a base64 line
    return;
  }
  if ((seen & (kLineValue | kLinePad)) == 0) {
    EndRun();  // an empty line
    return;
  }
  if ((seen & (kLinePad | kLineCr)) != 0 || padded_ || bitCount_ != 0) {
    Decode(begin, last);
    return;
  }
  // The common line: whole quanta of plain characters, perhaps a few more.
  char decoded[kMaxBufferedLine];
  size_t n = 0;
  const char* p = begin;
  uint32_t quantum = 0;
  for (; last - p >= 4; p += 4) {
    quantum = kQuantumBits[0][static_cast<unsigned char>(p[0])] |
              kQuantumBits[1][static_cast<unsigned char>(p[1])] |
              kQuantumBits[2][static_cast<unsigned char>(p[2])] |
              kQuantumBits[3][static_cast<unsigned char>(p[3])];
    decoded[n] = static_cast<char>(quantum >> 16);
    decoded[n + 1] = static_cast<char>((quantum >> 8) & 0xffu);
    decoded[n + 2] = static_cast<char>(quantum & 0xffu);
    n += 3;
  }
  if (n != 0) {
    bits_ = quantum & 0xffffu;  // as the character steps leave it
  }
  out_->Feed(std::string_view(decoded, n));
  Decode(p, last);
}

void Base64LineDecoder::EndLine() {
  if (lineIsBase64_ && (!line_.empty() || overlong_)) {
    Decode(line_.data(), line_.data() + line_.size());
  } else {
    EndRun();
  }
  line_.clear();
  lineIsBase64_ = true;
  overlong_ = false;
}

void Base64LineDecoder::Decode(const char* begin, const char* end) {
  // An overlong line can hold far more characters than kMaxBufferedLine
  // (one run is appended whole): the bytes go on whenever the buffer is full.
  char decoded[kMaxBufferedLine];
  size_t n = 0;
  for (const char* p = begin; p < end; ++p) {
    if (n == sizeof decoded) {
      out_->Feed(std::string_view(decoded, n));
      n = 0;
    }
    const int v = Base64Value(*p);
    if (v == kOther) {
      continue;  // a CR inside the line
    }
    if (v < 0) {
      // Padding ends a quantum; what follows starts afresh.
      padded_ = true;
      bitCount_ = 0;
      bits_ = 0;
      continue;
    }
    if (padded_) {
      padded_ = false;
      out_->Feed(std::string_view(decoded, n));
      n = 0;
      out_->ResetPartial();
    }
    bits_ = ((bits_ << 6) | static_cast<uint32_t>(v)) & 0xffffu;
    bitCount_ += 6;
    if (bitCount_ >= 8) {
      bitCount_ -= 8;
      decoded[n++] = static_cast<char>((bits_ >> bitCount_) & 0xffu);
    }
  }
  if (n != 0) {
    out_->Feed(std::string_view(decoded, n));
  }
}

void Base64LineDecoder::EndRun() {
  bits_ = 0;
  bitCount_ = 0;
  padded_ = false;
  out_->ResetPartial();
}

void Base64Decoder::Feed(std::string_view bytes) {
  char decoded[kMaxBufferedLine];
  size_t n = 0;
  for (const char c : bytes) {
    const int v = Base64Value(c);
    if (v == kOther) {
      continue;
    }
    if (v == kPad) {
      if (chars_ >= 2 && chars_ + ++pads_ >= 4) {
        // "xx==" or "xxx=": the quantum's whole bytes.
        n += EndQuantum(decoded + n);
      }
    } else {
      pads_ = 0;
      bits_ = (bits_ << 6) | static_cast<uint32_t>(v);
      if (++chars_ == 4) {
        decoded[n] = static_cast<char>((bits_ >> 16) & 0xffu);
        decoded[n + 1] = static_cast<char>((bits_ >> 8) & 0xffu);
        decoded[n + 2] = static_cast<char>(bits_ & 0xffu);
        n += 3;
        bits_ = 0;
        chars_ = 0;
      }
    }
    if (n + 3 > sizeof decoded) {
      out_->Feed(std::string_view(decoded, n));
      n = 0;
    }
  }
  if (n != 0) {
    out_->Feed(std::string_view(decoded, n));
  }
}

size_t Base64Decoder::EndQuantum(char* out) {
  // 2 characters hold 12 bits (1 byte), 3 hold 18 (2 bytes).
  size_t n = 0;
  if (chars_ == 2) {
    out[n++] = static_cast<char>((bits_ >> 4) & 0xffu);
  } else if (chars_ == 3) {
    out[n++] = static_cast<char>((bits_ >> 10) & 0xffu);
    out[n++] = static_cast<char>((bits_ >> 2) & 0xffu);
  }
  bits_ = 0;
  chars_ = 0;
  pads_ = 0;
  return n;
}

void Base64Decoder::Finish() {
  // Unpadded at the end, as lenient clients take it.
  char decoded[2];
  const size_t n = EndQuantum(decoded);
  if (n != 0) {
    out_->Feed(std::string_view(decoded, n));
  }
}

}  // namespace checker
