// Small text helpers for reading mail header fields and scanners' reply
// heads: blanks and trimming, and ASCII case folding (field names and
// keywords are matched without regard to case).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "protocol/ascii_text.h"

namespace checker {

using pop3::ascii::IsBlank;

// `text` without the blanks around it.
inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The same, and without the CR of a line read up to its LF: a field's
// value or a reply's line as a peer wrote it.
inline std::string_view TrimLine(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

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
