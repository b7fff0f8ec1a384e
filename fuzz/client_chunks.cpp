/*
 * Turns fuzz bytes into client chunks: byte pairs pick and vary command lines, raw bytes may
 * follow, and a tail may be held back. The tail stays in held_ between calls, so successive chunks
 * form one stream cut at arbitrary points and each call depends on the one before.
 */
#include "fuzz/client_chunks.h"

#include <array>
#include <string_view>

namespace fuzz {

namespace {

// '#' stands for a message number, '@' for a line count. The words after
// the first blank are the arguments.
constexpr std::array<std::string_view, 32> kCommands = {
    "USER alice",
    "PASS secret",
    "APOP alice c4c9334bac560ecc979e58001b3e22fb",
    "STAT",
    "LIST",
    "LIST #",
    "UIDL",
    "UIDL #",
    "RETR #",
    "TOP # @",
    "DELE #",
    "NOOP",
    "RSET",
    "QUIT",
    "CAPA",
    "AUTH",
    "AUTH PLAIN",
    "AUTH PLAIN AGFsaWNlAHNlY3JldA==",
    "AGFsaWNlAHNlY3JldA==",
    "*",
    "LANG",
    "LANG en",
    "XTND XMIT",
    "XSENDER #",
    "",
    "STLS",
    "UTF8",
    "RETR",
    "LIST ",
    "ABCDEFGHIJKLMNOPQ #",
    "RETR #",
    "TOP # 0",
};

}  // namespace

std::string ClientChunks::Line(uint8_t command, uint8_t variant) {
  const std::string_view text = kCommands[command % kCommands.size()];
  const bool lower = (variant & 0x01) != 0;
  const bool lfOnly = (variant & 0x02) != 0;
  const bool tab = (variant & 0x04) != 0;
  const bool trailingBlank = (variant & 0x08) != 0;
  // The digit runs from 1 to 8, and bit 7 of the variant appends a zero. Variant 0x90 gives
  // message number 20 and, as 9 % 3 is 0, line count 0.
  const auto number = static_cast<char>('1' + ((variant >> 4) & 7));
  const auto lines = static_cast<char>('0' + ((variant >> 4) % 3));
  std::string line;
  bool inWord = true;
  for (const char c : text) {
    if (c == ' ' && inWord) {
      line += tab ? '\t' : ' ';
      inWord = false;
    } else if (c == '#') {
      line += number;
      if ((variant & 0x80) != 0) {
        line += '0';
      }
    } else if (c == '@') {
      line += lines;
    } else if (lower && c >= 'A' && c <= 'Z') {
      line += static_cast<char>(c - 'A' + 'a');
    } else {
      line += c;
    }
  }
  if (trailingBlank) {
    line += ' ';
  }
  line += lfOnly ? "\n" : "\r\n";
  return line;
}

std::string ClientChunks::Next(uint8_t form, FuzzInput& input) {
  std::string chunk = std::move(held_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  held_.clear();
  const unsigned lines = (form >> 2) & 3u;
  for (unsigned i = 0; i < lines; ++i) {
    const uint8_t command = input.Byte();
    const uint8_t variant = input.Byte();
    chunk += Line(command, variant);
  }
  if ((form & 0x10) != 0) {
    chunk += input.Record();
  }
  if ((form & 0x20) != 0) {
    const size_t hold = input.Byte();
    // Holding back at least the chunk's size gives keep 0, and the call returns an empty chunk.
    // Holding 3 of 10 bytes returns the first 7.
    const size_t keep = hold < chunk.size() ? chunk.size() - hold : 0;
    held_ = chunk.substr(keep);
    chunk.resize(keep);
  }
  return chunk;
}

}  // namespace fuzz
