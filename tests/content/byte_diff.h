// Hex dump of the first difference between two byte strings, for test
// failure messages.
#pragma once

#include <string>
#include <string_view>

namespace contenttest {

// "offset N: expected ... actual ..." with a hex dump around the first
// difference of two byte strings; empty when they are equal.
inline std::string FirstDifference(std::string_view expected, std::string_view actual) {
  if (expected == actual) {
    return {};
  }
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
    ++at;
  }
  auto dump = [at](std::string_view bytes) {
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    const size_t from = at >= 16 ? at - 16 : 0;
    for (size_t i = from; i < bytes.size() && i < at + 16; ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (i == at) {
        text += '[';
      }
      text += kHex[c >> 4];
      text += kHex[c & 15];
      text += (i == at) ? "] " : " ";
    }
    return text;
  };
  return "sizes " + std::to_string(expected.size()) + " / " + std::to_string(actual.size()) +
         ", first difference at offset " + std::to_string(at) + "\n  expected: " + dump(expected) +
         "\n  actual:   " + dump(actual);
}

}  // namespace contenttest
