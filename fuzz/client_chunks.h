// Makes the client chunks of a fuzzed session from the input: mostly real
// command lines (from a small table of commands and arguments, in either
// letter case, ended by CR LF or LF), several lines in one chunk, lines
// split across chunks, now and then raw bytes, so that pipelined command
// runs are common.
//
// A client record of the input is its form byte (read by the caller, whose
// low two bits chose the client), then:
//   bits 2-3  the number of command lines (0 to 3), each two bytes: which
//             command, and a variant byte (bit 0 lower case, bit 1 LF alone
//             as the line end, bit 2 a tab after the command word, bit 3 a
//             blank before the line end, bits 4-7 the message number);
//   bit 4     a record of raw bytes (a length byte, the bytes) follows the
//             lines;
//   bit 5     a byte follows that holds back that many bytes (at most all)
//             of the chunk's end for the next client chunk.
// Bytes held back come first in the next client chunk.
#pragma once

#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"

namespace fuzz {

class ClientChunks {
 public:
  std::string Next(uint8_t form, FuzzInput& input);

 private:
  static std::string Line(uint8_t command, uint8_t variant);

  std::string held_;
};

}  // namespace fuzz
