// Small text helpers for reading mail header fields and spamd's reply head:
// blanks, and ASCII case folding (field names and keywords are matched
// without regard to case).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "protocol/ascii_text.h"

namespace checker {

using pop3::ascii::IsBlank;

inline std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Equal but for ASCII letter case.
inline bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace checker
