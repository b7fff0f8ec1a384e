// ASCII letter case and blanks as POP3 commands, status lines, header
// fields and setting files use them: bytes outside ASCII are left as they
// are, whatever the locale, so that a match never depends on where the
// program runs.
#pragma once

#include <cstdint>

namespace pop3::ascii {

// A space or a horizontal tab: what separates words on a line (not the
// line break).
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
constexpr bool IsBlank(uint8_t byte) { return byte == ' ' || byte == '\t'; }

// `c` with an ASCII lower-case letter made upper-case.
constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr uint8_t Upper(uint8_t byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<uint8_t>(byte - 'a' + 'A') : byte;
}

}  // namespace pop3::ascii
