// The built-in checker's decoders, fed the input after its first byte in
// pieces of the size that byte picks (its low bits; 0: all at once); its
// top two bits pick the decoder. What each hands on must not depend on
// the pieces and must be what the small decoders of the fuzz folder
// (written from the decoders' documented rules, in their own way) give:
//   - base64 lines: runs of lines made of the base64 alphabet and '='
//     (CRs aside) decoded as one stream of 6-bit groups, a '=' ending a
//     quantum and the next character starting afresh; any other line ends
//     the run; a line of 4096 or more such characters before its first
//     other byte gives the decoding of those characters;
//   - base64 bodies: bytes outside the alphabet ignored, quanta across
//     lines, an '=' that completes a quantum of 2 or 3 characters ends it,
//     an incomplete quantum at the end gives its whole bytes;
//   - quoted-printable: "=XX" of either case gives the byte, '=' with
//     blanks or CRs up to a LF is nothing, another '=' stays with what
//     follows read afresh, and a broken soft break keeps only its '=';
//   - encoded words of a header value (not split: one value at once).
// The hand-on is compared as its byte runs between the decoders' "a new
// stream begins" marks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checker/base64_line_decoder.h"
#include "checker/byte_sink.h"
#include "checker/encoded_words.h"
#include "checker/quoted_printable_decoder.h"
#include "fuzz/fuzz_check.h"

namespace {

// Streams, each begun by a reset; empty ones dropped.
using Streams = std::vector<std::string>;

class Recorder final : public checker::ByteSink {
 public:
  void Feed(std::string_view bytes) override {
    if (streams_.empty()) {
      streams_.emplace_back();
    }
    streams_.back().append(bytes);
  }
  void ResetPartial() override {
    if (streams_.empty() || !streams_.back().empty()) {
      streams_.emplace_back();
    }
  }
  Streams Take() {
    Streams out;
    for (std::string& stream : streams_) {
      if (!stream.empty()) {
        out.push_back(std::move(stream));
      }
    }
    return out;
  }

 private:
  Streams streams_;
};

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool Hex(char c, int* value) {
  const std::string_view digits = "0123456789abcdef";
  const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  const size_t at = digits.find(lower);
  if (at == std::string_view::npos || c == '\0') {
    return false;
  }
  *value = static_cast<int>(at);
  return true;
}

// The line decoder's model: a run's bit stream across its lines.
class LineModel {
 public:
  Streams Decode(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      const size_t lf = text.find('\n', start);
      const size_t end = lf == std::string_view::npos ? text.size() : lf;
      std::string chars;  // the line without its CRs
      for (size_t i = start; i < end; ++i) {
        if (text[i] != '\r') chars.push_back(text[i]);
      }
      const size_t alphabet =
          std::min(chars.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789+/="),
                   chars.size());
      if (!chars.empty() && alphabet == chars.size()) {
        Run(chars);
      } else {
        if (alphabet >= 4096) {
          Run(chars.substr(0, alphabet));
        }
        EndRun();
      }
      start = end + 1;
    }
    EndRun();
    Streams out;
    for (std::string& stream : streams_) {
      if (!stream.empty()) out.push_back(std::move(stream));
    }
    return out;
  }

 private:
  void Run(std::string_view chars) {
    for (const char c : chars) {
      if (c == '=') {
        padded_ = true;
        bits_.clear();
        continue;
      }
      if (padded_) {
        padded_ = false;
        streams_.emplace_back();
      }
      const int v = Value(c);
      for (int bit = 5; bit >= 0; --bit) bits_.push_back(((v >> bit) & 1) != 0);
      if (bits_.size() >= 8) {
        int byte = 0;
        for (size_t i = 0; i < 8; ++i) byte = byte * 2 + (bits_[i] ? 1 : 0);
        bits_.erase(bits_.begin(), bits_.begin() + 8);
        streams_.back().push_back(static_cast<char>(byte));
      }
    }
  }
  void EndRun() {
    bits_.clear();
    padded_ = false;
    streams_.emplace_back();
  }

  Streams streams_{1};
  std::vector<bool> bits_;
  bool padded_ = false;
};

// Base64 as a lenient client reads a body.
std::string Base64Body(std::string_view text) {
  std::string out;
  std::vector<int> quantum;
  int pads = 0;
  auto flush = [&] {
    const size_t bytes = quantum.size() * 6 / 8;
    uint32_t bits = 0;
    for (size_t i = 0; i < 4; ++i) bits = (bits << 6) | (i < quantum.size() ? quantum[i] : 0);
    for (size_t i = 0; i < bytes; ++i)
      out.push_back(static_cast<char>((bits >> (16 - 8 * i)) & 0xff));
    quantum.clear();
    pads = 0;
  };
  for (const char c : text) {
    if (c == '=') {
      if (quantum.size() >= 2 && quantum.size() + ++pads >= 4) flush();
      continue;
    }
    const int v = Value(c);
    if (v < 0) continue;
    pads = 0;
    quantum.push_back(v);
    if (quantum.size() == 4) flush();
  }
  flush();
  return out;
}

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  size_t i = 0;
  int high = 0;
  int low = 0;
  while (i < text.size()) {
    if (text[i] != '=') {
      out.push_back(text[i++]);
      continue;
    }
    if (i + 1 < text.size() && Hex(text[i + 1], &high)) {
      if (i + 2 < text.size() && Hex(text[i + 2], &low)) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 3;
      } else {
        out.append(text.substr(i, 2));  // what follows is read afresh
        i += 2;
      }
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r')) ++j;
    if (j < text.size() && text[j] == '\n') {
      i = j + 1;  // a soft line break
    } else {
      out.push_back('=');
      i = j;
    }
  }
  return out;
}

// One encoded word at the start of `text`: its length, or 0.
size_t Word(std::string_view text, std::string* out) {
  if (text.substr(0, 2) != "=?") return 0;
  const size_t charsetEnd = text.find('?', 2);
  if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() ||
      text[charsetEnd + 2] != '?') {
    return 0;
  }
  const char encoding = static_cast<char>(text[charsetEnd + 1] | 0x20);
  const size_t textEnd = text.find("?=", charsetEnd + 3);
  if (textEnd == std::string_view::npos || (encoding != 'b' && encoding != 'q')) return 0;
  const std::string_view encoded = text.substr(charsetEnd + 3, textEnd - charsetEnd - 3);
  if (encoding == 'b') {
    *out = Base64Body(encoded);
  } else {
    int high = 0;
    int low = 0;
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '_') {
        out->push_back(' ');
      } else if (encoded[i] == '=' && i + 2 < encoded.size() && Hex(encoded[i + 1], &high) &&
                 Hex(encoded[i + 2], &low)) {
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
      } else {
        out->push_back(encoded[i]);
      }
    }
  }
  return textEnd + 2;
}

std::string EncodedWords(std::string_view value) {
  std::string out;
  bool afterWord = false;
  std::string blanks;  // held after a word: dropped when another word follows
  for (size_t i = 0; i < value.size();) {
    std::string word;
    const size_t length = Word(value.substr(i), &word);
    if (length != 0) {
      if (!afterWord) out += blanks;
      blanks.clear();
      out += word;
      afterWord = true;
      i += length;
      continue;
    }
    const char c = value[i++];
    if (afterWord && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      blanks.push_back(c);
      continue;
    }
    out += blanks;
    blanks.clear();
    afterWord = false;
    out.push_back(c);
  }
  return out + blanks;
}

template <typename Decoder>
Streams Run(std::string_view text, size_t piece) {
  Recorder recorder;
  Decoder decoder(&recorder);
  for (size_t used = 0; used < text.size();) {
    const size_t take = piece == 0 ? text.size() : std::min(piece, text.size() - used);
    decoder.Feed(text.substr(used, take));
    used += take;
  }
  decoder.Finish();
  return recorder.Take();
}

std::string Joined(const Streams& streams) {
  std::string out;
  for (const std::string& stream : streams) out += stream;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t piece = (data[0] & 0x3f) % 33;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] >> 6) {
    case 0: {
      const Streams got = Run<checker::Base64LineDecoder>(text, piece);
      const Streams whole = Run<checker::Base64LineDecoder>(text, 0);
      FUZZ_CHECK(got == whole, "in pieces of %zu: %zu streams, %zu bytes; at once %zu, %zu", piece,
                 got.size(), Joined(got).size(), whole.size(), Joined(whole).size());
      const Streams want = LineModel().Decode(text);
      FUZZ_CHECK(whole == want, "%zu streams of %zu bytes, the model %zu of %zu", whole.size(),
                 Joined(whole).size(), want.size(), Joined(want).size());
      break;
    }
    case 1: {
      const std::string got = Joined(Run<checker::Base64Decoder>(text, piece));
      const std::string want = Base64Body(text);
      FUZZ_CHECK(got == want, "base64 in pieces of %zu: %zu bytes, the model %zu", piece,
                 got.size(), want.size());
      break;
    }
    case 2: {
      const std::string got = Joined(Run<checker::QuotedPrintableDecoder>(text, piece));
      const std::string want = QuotedPrintable(text);
      FUZZ_CHECK(got == want, "quoted-printable in pieces of %zu: %zu bytes, the model %zu", piece,
                 got.size(), want.size());
      break;
    }
    default: {
      const std::string got = checker::DecodeEncodedWords(text);
      const std::string want = EncodedWords(text);
      FUZZ_CHECK(got == want, "encoded words: %zu bytes, the model %zu", got.size(), want.size());
      FUZZ_CHECK(checker::MayHoldEncodedWords(text) || got == text,
                 "a value said to hold no encoded word changed");
      break;
    }
  }
  return 0;
}
