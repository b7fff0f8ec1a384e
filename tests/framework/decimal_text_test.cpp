#include "framework/decimal_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

using framework::DecimalBounds;
using framework::ParseDecimal;
using framework::ParsePort;
using framework::PortZero;

constexpr uint64_t kUnset = 0xdeadbeef;

struct DecimalCase {
  std::string_view text;
  DecimalBounds bounds;
  bool taken;
  uint64_t value;  // what *out holds afterwards (kUnset: left alone)
};

const DecimalCase kDecimalCases[] = {
    {"0", {}, true, 0},
    {"7", {}, true, 7},
    {"18446744073709551615", {}, true, UINT64_MAX},
    // Overflow is refused, not wrapped.
    {"18446744073709551616", {}, false, kUnset},
    {"99999999999999999999", {}, false, kUnset},
    {"", {}, false, kUnset},
    // No sign, no blanks, nothing after the digits.
    {"+5", {}, false, kUnset},
    {"-5", {}, false, kUnset},
    {" 5", {}, false, kUnset},
    {"5 ", {}, false, kUnset},
    {"5\r", {}, false, kUnset},
    {"5s", {}, false, kUnset},
    {"0x10", {}, false, kUnset},
    {std::string_view("5\0", 2), {}, false, kUnset},
    // Bounds, both ends inclusive.
    {"1", {.min = 1, .max = 10}, true, 1},
    {"10", {.min = 1, .max = 10}, true, 10},
    {"0", {.min = 1, .max = 10}, false, kUnset},
    {"11", {.min = 1, .max = 10}, false, kUnset},
    // Leading zeros: taken unless refused; "0" alone is always a number.
    {"007", {}, true, 7},
    {"007", {.leadingZeros = false}, false, kUnset},
    {"0", {.leadingZeros = false}, true, 0},
    {"70", {.leadingZeros = false}, true, 70},
    // The length cap counts leading zeros.
    {"00080", {.maxDigits = 5}, true, 80},
    {"000080", {.maxDigits = 5}, false, kUnset},
};

TEST(DecimalText, TableOfNumbers) {
  for (const DecimalCase& c : kDecimalCases) {
    uint64_t value = kUnset;
    EXPECT_EQ(ParseDecimal(c.text, c.bounds, &value), c.taken) << "'" << c.text << "'";
    EXPECT_EQ(value, c.value) << "'" << c.text << "'";
  }
}

TEST(DecimalText, NarrowTypeRefusesBoundsItCannotHold) {
  uint8_t small = 9;
  EXPECT_TRUE(ParseDecimal("255", {.max = 255}, &small));
  EXPECT_EQ(small, 255);
  EXPECT_FALSE(ParseDecimal("256", {.max = 255}, &small));
  EXPECT_FALSE(ParseDecimal("1", {.max = 256}, &small));
  EXPECT_EQ(small, 255);
}

struct PortCase {
  std::string_view text;
  PortZero zero;
  bool taken;
  uint16_t value;
};

const PortCase kPortCases[] = {
    {"1", PortZero::kRefused, true, 1},         {"110", PortZero::kRefused, true, 110},
    {"65535", PortZero::kRefused, true, 65535}, {"65536", PortZero::kRefused, false, 7},
    {"99999", PortZero::kRefused, false, 7},    {"0", PortZero::kRefused, false, 7},
    {"0", PortZero::kAllowed, true, 0},         {"00110", PortZero::kRefused, true, 110},
    {"000110", PortZero::kRefused, false, 7},   {"", PortZero::kAllowed, false, 7},
    {"-1", PortZero::kAllowed, false, 7},       {"+110", PortZero::kRefused, false, 7},
    {"110 ", PortZero::kRefused, false, 7},     {"pop3", PortZero::kRefused, false, 7},
};

TEST(DecimalText, TableOfPorts) {
  for (const PortCase& c : kPortCases) {
    uint16_t port = 7;
    EXPECT_EQ(ParsePort(c.text, c.zero, &port), c.taken) << "'" << c.text << "'";
    EXPECT_EQ(port, c.value) << "'" << c.text << "'";
  }
}

}  // namespace
