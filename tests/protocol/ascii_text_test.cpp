#include "protocol/ascii_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using pop3::ascii::IsBlank;
using pop3::ascii::Upper;

TEST(AsciiText, UpperChangesOnlyAsciiLowerCaseLetters) {
  struct Case {
    uint8_t in;
    uint8_t out;
  };
  const Case cases[] = {{'a', 'A'}, {'z', 'Z'}, {'A', 'A'},   {'`', '`'},   {'{', '{'},
                        {'0', '0'}, {' ', ' '}, {0xE4, 0xE4}, {0xFF, 0xFF}, {0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(Upper(c.in), c.out) << int{c.in};
    EXPECT_EQ(static_cast<uint8_t>(Upper(static_cast<char>(c.in))), c.out) << int{c.in};
  }
}

TEST(AsciiText, BlanksAreSpaceAndTabOnly) {
  for (int byte = 0; byte < 256; ++byte) {
    const bool blank = byte == ' ' || byte == '\t';
    EXPECT_EQ(IsBlank(static_cast<uint8_t>(byte)), blank) << byte;
    EXPECT_EQ(IsBlank(static_cast<char>(byte)), blank) << byte;
  }
}

}  // namespace
