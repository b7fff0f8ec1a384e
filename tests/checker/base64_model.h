// Test models for the checker's base64 handling: a hand-written encoder,
// a sink that records what a decoder hands on, and the line decoder as
// first written (a character at a time), which the fast one must match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checker/byte_sink.h"

namespace checker::testmodel {

// The base64 encoding of `in` (RFC 4648 alphabet, '=' padding), written
// out by hand so that the decoder is not tested against itself.
std::string Base64(const std::string& in);
// Cuts base64 text into lines of `width` with the given line end.
std::string Lines(const std::string& text, size_t width, const std::string& eol);

// What a decoder handed on: the decoded bytes, cut where it said that an
// unrelated stream begins. Empty stretches are left out (a reset with
// nothing between is no reset for the matcher).
class RecordingSink final : public ByteSink {
 public:
  void Feed(std::string_view bytes) override { current_.append(bytes); }
  void ResetPartial() override { Cut(); }
  std::vector<std::string> Stretches() {
    Cut();
    return stretches_;
  }

 private:
  void Cut() {
    if (!current_.empty()) stretches_.push_back(current_);
    current_.clear();
  }
  std::string current_;
  std::vector<std::string> stretches_;
};

// The decoder as first written, a character at a time, kept as the model
// of what the fast one must hand on.
class ModelDecoder {
 public:
  explicit ModelDecoder(ByteSink* out) : out_(out) {}

  void Feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (!lineIsBase64_) {
        if (c == '\n') EndLine();
        continue;
      }
      if (Value(c) != kNone) {
        line_ += c;
        continue;
      }
      Flush();
      if (c == '\n') {
        EndLine();
      } else if (c != '\r') {
        if (overlong_) Decode(line_);
        lineIsBase64_ = false;
        line_.clear();
      }
    }
    Flush();
  }
  void Finish() { EndLine(); }

 private:
  static constexpr int kNone = -2;
  static int Value(char c) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t at = alphabet.find(c);
    return c == '=' ? -1 : at == std::string_view::npos ? kNone : static_cast<int>(at);
  }
  // A run of characters ends (at another byte or the piece's end).
  void Flush() {
    if (line_.size() >= 4096) {
      Decode(line_);
      line_.clear();
      overlong_ = true;
    }
  }
  void EndLine() {
    if (lineIsBase64_ && (!line_.empty() || overlong_)) {
      Decode(line_);
    } else {
      bits_ = 0;
      bitCount_ = 0;
      padded_ = false;
      out_->ResetPartial();
    }
    line_.clear();
    lineIsBase64_ = true;
    overlong_ = false;
  }
  void Decode(const std::string& chars) {
    std::string decoded;
    for (const char h : chars) {
      const int v = Value(h);
      if (v < 0) {
        padded_ = true;
        bitCount_ = 0;
        bits_ = 0;
        continue;
      }
      if (padded_) {
        padded_ = false;
        out_->Feed(decoded);
        decoded.clear();
        out_->ResetPartial();
      }
      bits_ = ((bits_ << 6) | static_cast<uint32_t>(v)) & 0xffffu;
      bitCount_ += 6;
      if (bitCount_ >= 8) {
        bitCount_ -= 8;
        decoded += static_cast<char>((bits_ >> bitCount_) & 0xffu);
      }
    }
    out_->Feed(decoded);
  }

  ByteSink* const out_;
  std::string line_;
  bool lineIsBase64_ = true;
  bool overlong_ = false;  // part of the line is decoded already
  uint32_t bits_ = 0;
  int bitCount_ = 0;
  bool padded_ = false;
};

}  // namespace checker::testmodel
