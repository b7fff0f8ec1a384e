/*
 * Moves bytes through a stack block, front to back at explicit offsets, and gives up on a read
 * that returns nothing instead of looping forever.
 */
#include "host/io_blocks.h"

namespace host {

HostError DropFront(HostObject* io, uint64_t from, uint64_t size) {
  // Nothing is left to keep; returning here also stops size - from wrapping.
  if (from >= size) {
    return host::SetSize(io, 0);
  }
  uint8_t block[kCopyBlockSize];
  for (uint64_t position = from; position < size;) {
    const uint64_t left = size - position;
    const uint32_t want = left < kCopyBlockSize ? static_cast<uint32_t>(left) : kCopyBlockSize;
    uint32_t got = 0;
    HostError rc = host::ReadAt(io, &got, position, block, want);
    if (HostFailed(rc)) {
      return rc;
    }
    if (got == 0) {
      return ERR_INTERNAL;
    }
    uint32_t written = 0;
    // Writes land below the unread bytes: with from 100 and size 1500, 1024 bytes go to 0, then
    // 376 to 1024.
    rc = host::WriteAt(io, &written, position - from, block, got);
    if (HostFailed(rc)) {
      return rc;
    }
    if (written != got) {
      return ERR_INTERNAL;
    }
    position += got;
  }
  // Cut last, because the tail is still being read until the loop ends.
  return host::SetSize(io, size - from);
}

HostError CopyRange(HostObject* destination, uint64_t at, HostObject* source, uint64_t from,
                    uint64_t count) {
  uint8_t block[kCopyBlockSize];
  for (uint64_t done = 0; done < count;) {
    const uint64_t left = count - done;
    const uint32_t want = left < kCopyBlockSize ? static_cast<uint32_t>(left) : kCopyBlockSize;
    uint32_t got = 0;
    HostError rc = host::ReadAt(source, &got, from + done, block, want);
    if (HostFailed(rc)) {
      return rc;
    }
    if (got == 0) {
      return ERR_INTERNAL;
    }
    uint32_t written = 0;
    rc = host::WriteAt(destination, &written, at + done, block, got);
    if (HostFailed(rc)) {
      return rc;
    }
    if (written != got) {
      return ERR_INTERNAL;
    }
    // Advancing by got lets a partial read continue on the next pass.
    done += got;
  }
  return ERR_OK;
}

uint64_t SizeOrZero(HostObject* io) {
  uint64_t size = 0;
  // A failed query looks the same as an empty IO to the caller.
  if (io == nullptr || HostFailed(host::GetSize(io, &size))) {
    return 0;
  }
  return size;
}

}  // namespace host
