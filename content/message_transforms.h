// Streaming copies between the POP3 wire form of a message and its plain form.
#pragma once

#include <cstdint>

#include "host/host_object.h"

// May rewrite the block in place; answers the new length, below capacity.
using ChunkFixup = uint32_t (*)(uint8_t* buffer, uint32_t length, uint32_t capacity);

// Wire form to plain form: "\r\n.." becomes "\r\n.", the copy ends before the
// "\r\n.\r\n" terminator. The first non-empty block goes through `fixup`
// (may be null). Answers the result of the final SetSize on `destination`.
HostError UnstuffMessage(HostObject* source, HostObject* destination, ChunkFixup fixup);

// Plain form to wire form: "\r\n." becomes "\r\n..", then "\r\n.\r\n" is
// appended. Answers the result of the terminator's write.
HostError StuffMessage(HostObject* source, HostObject* destination);

// Inserts "\r\nMIME-Version: 1.0" in front of the first header field
// Content-Type when the block has no MIME-Version field.
uint32_t AddMimeVersion(uint8_t* buffer, uint32_t length, uint32_t capacity);

// First match of `pattern` in `data`; the first byte compared exactly, the
// rest without regard to ASCII case. Null when none.
const uint8_t* FindNoCase(const uint8_t* data, uint32_t length, const uint8_t* pattern,
                          uint32_t patternLength);
