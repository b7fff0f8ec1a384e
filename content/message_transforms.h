// Streaming copies between the POP3 wire form of a message and its plain form.
//
// Both copies read the source in 4096-byte blocks and treat it as one stream:
// what a block holds (after the fix-up, for the first block) followed by the
// source bytes after that block. A line-start sequence or the terminator that
// straddles a block end is recognised through a small probe read of the bytes
// after the block, and the next block is read from the first source byte the
// scan has not used, so no source byte is lost or repeated at a block end.
// Neither copy allocates from the heap, closes or keeps either object.
#pragma once

#include <cstdint>

#include "host/host_object.h"

// May rewrite the block in place; answers the new length.
// REQUIRES: the new length is below `capacity`, and the fix-up only inserts
// or removes bytes inside the block: it leaves the block's last bytes as they
// were (they are continued by the source bytes after the block).
using ChunkFixup = uint32_t (*)(uint8_t* buffer, uint32_t length, uint32_t capacity);

// Wire form to plain form: "\r\n.." becomes "\r\n.", the copy ends before the
// first "\r\n.\r\n" terminator (the CR LF in front of the terminating dot is
// not copied). The first non-empty block goes through `fixup` (may be null).
// `destination` ends up holding only the result.
// Answers the first failed read or write (the copy ends there; the
// destination keeps what was written), else the result of the final SetSize
// on `destination`.
// REQUIRES: `source` and `destination` are two different IO objects that
// nobody else writes during the copy.
HostError UnstuffMessage(HostObject* source, HostObject* destination, ChunkFixup fixup);

// Plain form to wire form: "\r\n." becomes "\r\n..", then "\r\n.\r\n" is
// appended, in every case (also after a failed read or write).
// Answers the first failed read or write, else the result of the
// terminator's write.
// REQUIRES: as for UnstuffMessage.
HostError StuffMessage(HostObject* source, HostObject* destination);

// Inserts "\r\nMIME-Version: 1.0" in front of the first "\r\nContent-Type:"
// field when it lies before the first blank line (or there is none), the
// block holds no "\r\nMIME-Version:" anywhere and does not begin with
// "MIME-Version:", and the grown block stays below `capacity`.
// Answers the new length (`length` when nothing was inserted).
uint32_t AddMimeVersion(uint8_t* buffer, uint32_t length, uint32_t capacity);

// First match of `pattern` in `data`; the first byte compared exactly, the
// rest without regard to ASCII case. Null when none, when either is null or
// either length is 0.
const uint8_t* FindNoCase(const uint8_t* data, uint32_t length, const uint8_t* pattern,
                          uint32_t patternLength);
