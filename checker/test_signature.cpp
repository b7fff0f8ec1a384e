#include "checker/test_signature.h"

#include <array>
#include <cstring>

namespace checker {

namespace {

// Longest line kept whole before it is decoded in place.
constexpr size_t kMaxBufferedLine = 4096;

constexpr int8_t kPad = -1;
constexpr int8_t kOther = -2;

// Value of each byte in base64: 0..63, kPad for '=', kOther for the rest.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kOther;
  for (int i = 0; i < 26; ++i) {
    t[static_cast<size_t>('A' + i)] = static_cast<int8_t>(i);
    t[static_cast<size_t>('a' + i)] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t[static_cast<size_t>('0' + i)] = static_cast<int8_t>(52 + i);
  t[static_cast<size_t>('+')] = 62;
  t[static_cast<size_t>('/')] = 63;
  t[static_cast<size_t>('=')] = kPad;
  return t;
}();

int Base64Value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

}  // namespace

const std::string& AntivirusTestString() {
  static const std::string kValue = [] {
    // Pieces joined at run time; the whole string appears in no file.
    static constexpr std::array<const char*, 6> kPieces = {"X5O!P%@AP[4\\PZX54(P^)7CC)7}$",
                                                           "EICAR-",
                                                           "STANDARD-",
                                                           "ANTIVIRUS-",
                                                           "TEST-",
                                                           "FILE!$H+H*"};
    std::string joined;
    for (const char* piece : kPieces) joined += piece;
    return joined;
  }();
  return kValue;
}

StreamMatcher::StreamMatcher(const std::string* pattern) : pattern_(pattern) {
  failure_.assign(pattern_->size(), 0);
  size_t k = 0;
  for (size_t i = 1; i < pattern_->size(); ++i) {
    while (k > 0 && (*pattern_)[i] != (*pattern_)[k]) k = failure_[k - 1];
    if ((*pattern_)[i] == (*pattern_)[k]) ++k;
    failure_[i] = k;
  }
}

void StreamMatcher::FeedByte(unsigned char byte) {
  if (found_ || pattern_->empty()) return;
  const char c = static_cast<char>(byte);
  while (matched_ > 0 && (*pattern_)[matched_] != c) matched_ = failure_[matched_ - 1];
  if ((*pattern_)[matched_] == c) ++matched_;
  if (matched_ == pattern_->size()) found_ = true;
}

void StreamMatcher::Feed(std::string_view bytes) {
  if (pattern_->empty()) return;
  const char first = (*pattern_)[0];
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end && !found_) {
    if (matched_ == 0) {
      // Nothing pending: skip to the next byte that can start a match.
      p = static_cast<const char*>(std::memchr(p, first, static_cast<size_t>(end - p)));
      if (p == nullptr) return;
    }
    FeedByte(static_cast<unsigned char>(*p++));
  }
}

void Base64LineDecoder::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (!lineIsBase64_) {
      // The rest of this line does not matter.
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (p == nullptr) return;
    }
    const char* run = p;
    while (p < end && Base64Value(*p) != kOther) ++p;
    line_.append(run, static_cast<size_t>(p - run));
    if (line_.size() >= kMaxBufferedLine) {
      // An overlong line that is still base64: decode what is held.
      Decode(line_);
      line_.clear();
    }
    if (p == end) return;
    const char c = *p++;
    if (c == '\n') {
      EndLine();
    } else if (c != '\r') {
      lineIsBase64_ = false;
      line_.clear();
    }
  }
}

void Base64LineDecoder::EndLine() {
  if (lineIsBase64_ && !line_.empty()) {
    Decode(line_);
  } else {
    EndRun();
  }
  line_.clear();
  lineIsBase64_ = true;
}

void Base64LineDecoder::Decode(std::string_view chars) {
  // An overlong line can hold far more characters than kMaxBufferedLine
  // (one run is appended whole): the bytes go on whenever the buffer is full.
  char decoded[kMaxBufferedLine];
  size_t n = 0;
  for (char h : chars) {
    if (n == sizeof decoded) {
      out_->Feed(std::string_view(decoded, n));
      n = 0;
    }
    const int v = Base64Value(h);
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
  out_->Feed(std::string_view(decoded, n));
}

void Base64LineDecoder::EndRun() {
  bits_ = 0;
  bitCount_ = 0;
  padded_ = false;
  out_->ResetPartial();
}

TestSignatureScanner::TestSignatureScanner()
    : raw_(&AntivirusTestString()), decoded_(&AntivirusTestString()), decoder_(&decoded_) {}

void TestSignatureScanner::Feed(std::string_view bytes) {
  raw_.Feed(bytes);
  if (!decoded_.Found()) decoder_.Feed(bytes);
}

}  // namespace checker
