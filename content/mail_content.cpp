#include "content/mail_content.h"

#include <algorithm>
#include <cstring>

#include "content/dot_codec.h"
#include "protocol/pop3_wire.h"

namespace pop3 {

namespace {

// Copies the first `limit` bytes of `source` (all of it for kNoLimit) to the
// same offsets of `destination`. Ends at the end of the source, at a failed
// read or at a write that fails or stores less than asked.
void CopyPrefix(HostObject* source, HostObject* destination, uint32_t limit) {
  uint8_t buffer[wire::kItemCopyBlockSize];
  uint64_t offset = 0;
  const bool unlimited = (limit == CMailContent::kNoLimit);
  while (unlimited || limit > 0) {
    std::memset(buffer, 0, sizeof(buffer));
    const uint32_t want =
        unlimited ? wire::kItemCopyBlockSize : std::min(limit, wire::kItemCopyBlockSize);
    uint32_t got = 0;
    if (HostFailed(host::ReadAt(source, &got, offset, buffer, want)) || got == 0) {
      return;
    }
    got = std::min(got, want);
    uint32_t written = 0;
    const HostError write = host::WriteAt(destination, &written, offset, buffer, got);
    // Cannot wrap below zero: `got` is at most `want`, which is at most `limit`. With a limit of
    // 10 and a read of 4, the next round asks for 6.
    if (!unlimited) {
      limit -= got;
    }
    offset += got;
    if (HostFailed(write) || written != got) {
      return;
    }
  }
}

}  // namespace

CMailContent::CMailContent(int32_t side_, int32_t isMessage_, HostObject* source, uint32_t limit)
    : side(side_),
      isMessage(isMessage_),
      ownIo(nullptr),
      sourceIo(source),
      completed(0),
      checked(0) {
  if (source == nullptr) {
    return;
  }
  HostObject* created = nullptr;
  if (HostFailed(host::CreateTempIo(source, &created)) || created == nullptr) {
    return;
  }
  ownIo = created;
  if (isMessage != 0) {
    if (HostFailed(UnstuffMessage(sourceIo, ownIo, AddMimeVersion))) {
      host::CloseObject(ownIo);
      // Cleared so that the destructor does not close the object a second time.
      ownIo = nullptr;
    }
  } else {
    CopyPrefix(sourceIo, ownIo, limit);
  }
}

// Both pointers name one object, so GetIo answers the same before and after completion.
CMailContent::CMailContent(int32_t side_, HostObject* source, InPlace)
    : side(side_),
      isMessage(1),
      ownIo(source),
      sourceIo(source),
      completed(0),
      checked(0),
      ownsIo(false) {}

CMailContent::~CMailContent() {
  if (ownIo != nullptr && ownsIo) {
    host::CloseObject(ownIo);
    ownIo = nullptr;
  }
}

int32_t CMailContent::IsOkStatus() const {
  if (ownIo == nullptr) {
    return 0;
  }
  uint8_t start[wire::kOkStatus.size()] = {};
  uint32_t got = 0;
  if (HostFailed(host::ReadAt(ownIo, &got, 0, start, sizeof(start)))) {
    return -1;  // not known: the caller must not guess
  }
  if (got == 0) {
    return 0;
  }
  return std::memcmp(start, wire::kOkStatus.data(), sizeof(start)) == 0 ? 1 : 0;
}

}  // namespace pop3
