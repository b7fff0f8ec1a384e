#include "checker/test_signature.h"

#include <array>

namespace checker {

namespace {

// Longest line kept whole before it is decoded in place.
constexpr size_t kMaxBufferedLine = 4096;

// Value of a base64 character, -1 for '=', -2 for anything else.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -1;
  return -2;
}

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
  for (char c : bytes) {
    if (found_) return;
    FeedByte(static_cast<unsigned char>(c));
  }
}

void Base64LineDecoder::Feed(std::string_view bytes) {
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      EndLine();
      continue;
    }
    if (c == '\r' || !lineIsBase64_) continue;
    if (Base64Value(c) == -2) {
      lineIsBase64_ = false;
      line_.clear();
      continue;
    }
    line_.push_back(static_cast<char>(c));
    if (line_.size() >= kMaxBufferedLine) {
      // An overlong line that is still base64: decode what is held.
      Decode(line_);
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
  for (char h : chars) {
    const int v = Base64Value(static_cast<unsigned char>(h));
    if (v < 0) {
      // Padding ends a quantum; what follows starts afresh.
      padded_ = true;
      bitCount_ = 0;
      bits_ = 0;
      continue;
    }
    if (padded_) {
      padded_ = false;
      out_->ResetPartial();
    }
    bits_ = ((bits_ << 6) | static_cast<uint32_t>(v)) & 0xffffu;
    bitCount_ += 6;
    if (bitCount_ >= 8) {
      bitCount_ -= 8;
      out_->FeedByte(static_cast<unsigned char>((bits_ >> bitCount_) & 0xffu));
    }
  }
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
