// Decimal numbers as settings, protocol fields and peers' replies write
// them: ASCII digits only (no sign, no blanks, no base prefix), checked
// against bounds before the value is used, overflow refused rather than
// wrapped. Each reader states its own bounds, so that "0", leading zeros and
// a thousand digits are refused or taken where it decides, not by accident.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace framework {

struct DecimalBounds {
  uint64_t min = 0;
  uint64_t max = std::numeric_limits<uint64_t>::max();
  // The longest text taken, leading zeros counted: "000…080" is refused
  // like any other overlong number where a reader caps its length.
  size_t maxDigits = std::numeric_limits<uint64_t>::digits10 + 1;
  // Whether "080" reads as 80; "0" itself is always one digit.
  bool leadingZeros = true;
};

// Whether the whole of `text` is a number within `bounds`; *out is written
// only then.
bool ParseDecimal(std::string_view text, const DecimalBounds& bounds, uint64_t* out);

// The same into a narrower unsigned type; `bounds.max` must fit it.
template <typename Unsigned>
bool ParseDecimal(std::string_view text, const DecimalBounds& bounds, Unsigned* out) {
  static_assert(std::numeric_limits<Unsigned>::is_integer &&
                !std::numeric_limits<Unsigned>::is_signed);
  uint64_t value = 0;
  if (bounds.max > std::numeric_limits<Unsigned>::max() || !ParseDecimal(text, bounds, &value)) {
    return false;
  }
  *out = static_cast<Unsigned>(value);
  return true;
}

// Whether port 0 (any free port, for a listener) is taken.
enum class PortZero { kRefused, kAllowed };

// A TCP port: at most five digits up to 65535, from 1 unless `zero` allows 0.
bool ParsePort(std::string_view text, PortZero zero, uint16_t* out);

}  // namespace framework
