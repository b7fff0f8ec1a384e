// Whole-string models of the message transforms, written for clarity rather
// than speed: the streaming copies must give the same bytes for any source,
// whatever its block boundaries.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace contenttest {

inline constexpr size_t kModelBlock = 4096;

inline std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

// True when "\r\n." begins at `i`.
inline bool LineStartDotAt(std::string_view bytes, size_t i) {
  return i + 2 < bytes.size() && bytes[i] == '\r' && bytes[i + 1] == '\n' && bytes[i + 2] == '.';
}

// The MIME-Version fix-up on one block of at most 4096 bytes: a header line
// "MIME-Version: 1.0" in front of the first "\r\nContent-Type:" when that
// lies before the first blank line and the block holds no MIME-Version field
// (after a CR LF anywhere, or as its first line).
inline std::string ModelAddMimeVersion(std::string_view block) {
  const std::string lower = LowerAscii(block);
  const size_t contentType = lower.find("\r\ncontent-type:");
  const size_t blank = lower.find("\r\n\r\n");
  if (contentType == std::string::npos) return std::string(block);
  if (blank != std::string::npos && blank < contentType) return std::string(block);
  if (lower.find("\r\nmime-version:") != std::string::npos) return std::string(block);
  if (lower.rfind("mime-version:", 0) == 0) return std::string(block);
  std::string fixed(block);
  fixed.insert(contentType, "\r\nMIME-Version: 1.0");
  return fixed;
}

// Wire form to plain form: the fix-up (if asked for) on the first 4096
// bytes, then, scanning from the front: the copy ends at the first
// "\r\n.\r\n"; "\r\n.." gives "\r\n."; every other byte is copied.
inline std::string ModelUnstuff(std::string_view source, bool withFixup) {
  std::string stream;
  if (withFixup && !source.empty()) {
    const size_t first = std::min(source.size(), kModelBlock);
    stream = ModelAddMimeVersion(source.substr(0, first));
    stream.append(source.substr(first));
  } else {
    stream.assign(source);
  }
  std::string plain;
  plain.reserve(stream.size());
  size_t i = 0;
  while (i < stream.size()) {
    if (!LineStartDotAt(stream, i)) {
      plain += stream[i++];
      continue;
    }
    if (stream.compare(i, 5, "\r\n.\r\n") == 0) break;
    if (stream.compare(i, 4, "\r\n..") == 0) {
      plain += "\r\n.";
      i += 4;
    } else {
      plain += stream[i++];
    }
  }
  return plain;
}

// Plain form to wire form: "\r\n." gives "\r\n..", then the terminator.
inline std::string ModelStuff(std::string_view source) {
  std::string wire;
  wire.reserve(source.size() + source.size() / 2 + 5);
  size_t i = 0;
  while (i < source.size()) {
    if (LineStartDotAt(source, i)) {
      wire += "\r\n..";
      i += 3;
    } else {
      wire += source[i++];
    }
  }
  return wire + "\r\n.\r\n";
}

// A whole message (lines that end in CR LF) in the wire form a server sends
// after its "+OK": every line that begins with a dot, the first one too,
// gets a second dot, then the lone-dot line follows. A last line without
// its line break gets one.
inline std::string ModelMessageWire(std::string_view message) {
  if (message.empty()) return ".\r\n";
  if (message.size() >= 2 && message.substr(message.size() - 2) == "\r\n") {
    message.remove_suffix(2);
  }
  return (message.front() == '.' ? "." : "") + ModelStuff(message);
}

}  // namespace contenttest
