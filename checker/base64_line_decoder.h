// Decodes the base64 lines of a stream and hands the decoded bytes on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "checker/byte_sink.h"

namespace checker {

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

}  // namespace checker
