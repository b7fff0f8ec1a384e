// Block-wise byte moves inside and between host IO objects.
#pragma once

#include <cstdint>

#include "host/host_object.h"

namespace host {

// Bytes moved at a time between and inside IO objects.
inline constexpr uint32_t kCopyBlockSize = 1024;
// Bytes read back from an IO at a time where they are only scanned or moved
// (a stack buffer).
inline constexpr uint32_t kMoveBlockSize = 16 * 1024;

// Moves the bytes [from, size) of `io` to its start and cuts it to
// size - from. Answers the first failed read, write or SetSize; a read or a
// write that moves nothing before `size` is reached fails as ERR_INTERNAL.
HostError DropFront(HostObject* io, uint64_t from, uint64_t size);

// Copies `count` bytes of `source` from offset `from` into `destination` at
// offset `at`. Answers the first failure; a short read or write fails as
// ERR_INTERNAL.
HostError CopyRange(HostObject* destination, uint64_t at, HostObject* source, uint64_t from,
                    uint64_t count);

// The size of `io`, or 0 when it cannot be had.
uint64_t SizeOrZero(HostObject* io);

}  // namespace host
