// Streaming search for the standard antivirus test string.
//
// The 68-byte test string is put together at run time from pieces, so that
// this program's own files never hold it whole and do not trip scanners.
// The search sees the raw bytes of a message and, in addition, the decoded
// bytes of every run of base64-looking lines, so that the test string sent
// as a base64 attachment is found as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace checker {

// The test string, assembled on first use.
const std::string& AntivirusTestString();

// Receives a stream of bytes in pieces, and word that a new, unrelated
// stream begins.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Feed(std::string_view bytes) = 0;
  virtual void ResetPartial() = 0;
};

// Finds `pattern` in a stream fed in pieces of any size (KMP, no buffering
// beyond the pattern's prefix table).
class StreamMatcher final : public ByteSink {
 public:
  // "*pattern" must outlive the matcher.
  explicit StreamMatcher(const std::string* pattern);

  // ByteSink
  void Feed(std::string_view bytes) override;
  // Forgets a partial match (a new, unrelated stream begins).
  void ResetPartial() override { matched_ = 0; }

  void FeedByte(unsigned char byte);
  bool Found() const { return found_; }

 private:
  const std::string* const pattern_;
  std::basic_string<size_t> failure_;
  size_t matched_ = 0;
  bool found_ = false;
};

// Decodes runs of base64 lines (lines made only of the base64 alphabet and
// '=', CRs aside) and hands the decoded bytes on; any other line ends the
// run. A line of up to 4095 bytes that begins and ends within one piece is
// judged and decoded where it lies; others are gathered in `line_`, which
// is decoded in place whenever it reaches 4096 characters.
class Base64LineDecoder {
 public:
  // "*out" must outlive the decoder.
  explicit Base64LineDecoder(ByteSink* out) : out_(out) {}

  void Feed(std::string_view bytes);
  // The stream ended: a last line without a line break counts too.
  void Finish() { EndLine(); }

 private:
  // The line [begin, end) (without its LF) seen whole.
  void WholeLine(const char* begin, const char* end);
  void EndLine();
  void EndRun();
  // Decodes base64 characters and '=' (CRs are skipped).
  void Decode(const char* begin, const char* end);

  ByteSink* const out_;
  // The current line while it still looks like base64 (bounded).
  std::string line_;
  bool lineIsBase64_ = true;
  // Bits carried between characters of one run.
  uint32_t bits_ = 0;
  int bitCount_ = 0;
  bool padded_ = false;
};

// Both searches over one message.
class TestSignatureScanner {
 public:
  TestSignatureScanner();
  TestSignatureScanner(const TestSignatureScanner&) = delete;
  TestSignatureScanner& operator=(const TestSignatureScanner&) = delete;

  void Feed(std::string_view bytes);
  // The message ended.
  void Finish() { decoder_.Finish(); }
  bool Found() const { return raw_.Found() || decoded_.Found(); }
  // Which form held the string, for the decision's detail.
  bool FoundInBase64() const { return !raw_.Found() && decoded_.Found(); }

 private:
  StreamMatcher raw_;
  StreamMatcher decoded_;
  Base64LineDecoder decoder_;
};

}  // namespace checker
