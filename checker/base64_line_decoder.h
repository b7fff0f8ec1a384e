// Decodes base64 and hands the decoded bytes on: Base64LineDecoder finds
// runs of base64 lines anywhere in a message; Base64Decoder decodes a body
// declared base64 as mail clients do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checker/byte_sink.h"

namespace checker {

// Decodes runs of base64 lines (lines made only of the base64 alphabet and
// '=', CRs aside) and hands the decoded bytes on; any other line ends the
// run. A line of up to 4095 bytes that begins and ends within one piece is
// judged and decoded where it lies; others are gathered in `line_`, which
// is decoded in place whenever it reaches 4096 characters. A line with 4096
// or more base64 characters before its first other byte gives the decoding
// of those characters, wherever the pieces are cut, and keeps its run.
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
  // Part of the current line has been decoded in place already.
  bool overlong_ = false;
  // Bits carried between characters of one run.
  uint32_t bits_ = 0;
  int bitCount_ = 0;
  bool padded_ = false;
};

// Decodes the body of a part declared base64 as mail clients do (RFC
// 2045): bytes outside the alphabet (line ends, blanks, '!') are ignored,
// quanta run on across lines of any length. An '=' that completes a
// quantum ends it, and decoding goes on with the next quantum joined to
// what came before (a client that stops there shows a part of that); an
// '=' that does not complete one is ignored. Holds no more than one
// quantum's bits between pieces.
class Base64Decoder {
 public:
  // "*out" must outlive the decoder.
  explicit Base64Decoder(ByteSink* out) : out_(out) {}

  void Feed(std::string_view bytes);
  // The body ended: a quantum left incomplete gives the whole bytes it holds.
  void Finish();

 private:
  // Writes the whole bytes of an incomplete quantum to `out` (room for 2)
  // and starts the next; answers their count.
  size_t EndQuantum(char* out);

  ByteSink* const out_;
  uint32_t bits_ = 0;
  int chars_ = 0;  // characters of the current quantum
  int pads_ = 0;   // '=' seen since its last character
};

}  // namespace checker
