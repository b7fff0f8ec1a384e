#include "framework/decimal_text.h"

namespace framework {

bool ParseDecimal(std::string_view text, const DecimalBounds& bounds, uint64_t* out) {
  if (text.empty() || text.size() > bounds.maxDigits ||
      (!bounds.leadingZeros && text.size() > 1 && text.front() == '0')) {
    return false;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  if (value < bounds.min || value > bounds.max) {
    return false;
  }
  *out = value;
  return true;
}

bool ParsePort(std::string_view text, PortZero zero, uint16_t* out) {
  return ParseDecimal(
      text, {.min = zero == PortZero::kAllowed ? 0u : 1u, .max = 65535, .maxDigits = 5}, out);
}

}  // namespace framework
