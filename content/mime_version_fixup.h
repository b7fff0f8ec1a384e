// The MIME-Version fix-up of a message's first block, and the search it
// uses.
#pragma once

#include <cstdint>

namespace pop3 {

// Inserts "\r\nMIME-Version: 1.0" in front of the first "\r\nContent-Type:"
// field when it lies before the first blank line (or there is none), the
// block holds no "\r\nMIME-Version:" anywhere and does not begin with
// "MIME-Version:", and the grown block stays below `capacity`. It looks at
// the first block only (4096 bytes of the message as the transforms read
// it): a field further down is not seen.
// Answers the new length (`length` when nothing was inserted).
uint32_t AddMimeVersion(uint8_t* buffer, uint32_t length, uint32_t capacity);

// First match of `pattern` in `data`; the first byte compared exactly, the
// rest without regard to ASCII case. Null when none, when either is null or
// either length is 0.
const uint8_t* FindNoCase(const uint8_t* data, uint32_t length, const uint8_t* pattern,
                          uint32_t patternLength);

}  // namespace pop3
