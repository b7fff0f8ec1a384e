#include "content/mime_version_fixup.h"

#include <cstring>
#include <string_view>

#include "protocol/pop3_wire.h"

namespace pop3 {
namespace {

const uint8_t* AsBytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

uint8_t AsciiLower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// True when `data` begins with `prefix`, ASCII letters compared without
// regard to case.
bool BeginsNoCase(const uint8_t* data, uint32_t length, std::string_view prefix) {
  if (length < prefix.size()) {
    return false;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(data[i]) != AsciiLower(static_cast<uint8_t>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

const uint8_t* Find(const uint8_t* data, uint32_t length, std::string_view pattern) {
  return FindNoCase(data, length, AsBytes(pattern), static_cast<uint32_t>(pattern.size()));
}

}  // namespace

uint32_t AddMimeVersion(uint8_t* buffer, uint32_t length, uint32_t capacity) {
  if (buffer == nullptr) {
    return length;
  }
  const uint8_t* blank = Find(buffer, length, wire::kBlankLine);
  const uint8_t* contentType = Find(buffer, length, wire::kContentTypeField);
  const uint8_t* mimeVersion = Find(buffer, length, wire::kMimeVersionField);
  if (contentType == nullptr) {
    return length;
  }
  // For "\r\n\r\nContent-Type:" the blank line matches two bytes before the field, so a body
  // starting with that text is also turned away.
  if (blank != nullptr && blank < contentType) {
    return length;  // the field is in the body
  }
  // The field may also be the message's first line, with no CR LF before it.
  if (mimeVersion != nullptr || BeginsNoCase(buffer, length, wire::kMimeVersionField.substr(2))) {
    return length;
  }
  // The 64-bit sum cannot wrap. With capacity 4500, length 4480 grows to 4499, while 4481 is
  // refused.
  if (static_cast<uint64_t>(length) + wire::kMimeVersionInsertLength >= capacity) {
    return length;
  }
  const uint32_t at = static_cast<uint32_t>(contentType - buffer);
  // The ranges overlap, hence memmove, and the tail must move before the gap is filled. A field at
  // 100 moves to 119, freeing 100 to 118.
  std::memmove(buffer + at + wire::kMimeVersionInsertLength, buffer + at, length - at);
  std::memcpy(buffer + at, wire::kMimeVersionField.data(), wire::kMimeVersionField.size());
  std::memcpy(buffer + at + wire::kMimeVersionField.size(), wire::kMimeVersionValue.data(),
              wire::kMimeVersionValue.size());
  return length + wire::kMimeVersionInsertLength;
}

const uint8_t* FindNoCase(const uint8_t* data, uint32_t length, const uint8_t* pattern,
                          uint32_t patternLength) {
  if (data == nullptr || pattern == nullptr || length == 0 || patternLength == 0 ||
      length < patternLength) {
    return nullptr;
  }
  // The length check above keeps this from wrapping. Length 10 and pattern length 4 give 6, so the
  // last byte compared is data[9].
  const uint32_t lastStart = length - patternLength;
  for (uint32_t i = 0; i <= lastStart; ++i) {
    if (data[i] != pattern[0]) {
      continue;
    }
    uint32_t k = 1;
    while (k < patternLength && AsciiLower(data[i + k]) == AsciiLower(pattern[k])) {
      ++k;
    }
    if (k == patternLength) {
      return data + i;
    }
  }
  return nullptr;
}

}  // namespace pop3
