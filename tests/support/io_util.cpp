/*
 * Moves whole contents between strings and host IO objects in blocks at explicit offsets, and
 * reports failures to the running test instead of returning them; NewIoWith builds on WriteAll,
 * whose fatal assertions leave only WriteAll, so the object is handed back even then.
 */
#include "tests/support/io_util.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace testing_support {

std::string ReadAll(HostObject* io) {
  std::string out;
  if (io == nullptr) {
    ADD_FAILURE() << "ReadAll on a null IO";
    return out;
  }
  char block[4096];
  uint64_t offset = 0;
  for (;;) {
    uint32_t count = 0;
    const HostError rc = host::ReadAt(io, &count, offset, block, sizeof(block));
    if (HostFailed(rc)) {
      ADD_FAILURE() << "ReadAt at " << offset << " failed: 0x" << std::hex
                    << static_cast<uint32_t>(rc);
      return out;
    }
    // A successful read of zero bytes is the only sign of the end; a short read just moves the
    // offset on.
    if (count == 0) return out;
    out.append(block, count);
    offset += count;
  }
}

void WriteAll(HostObject* io, std::string_view bytes) {
  ASSERT_NE(io, nullptr) << "WriteAll on a null IO";
  HostError rc = host::SetSize(io, 0);
  ASSERT_FALSE(HostFailed(rc)) << "SetSize(0) failed: 0x" << std::hex << static_cast<uint32_t>(rc);
  uint64_t offset = 0;
  while (offset < bytes.size()) {
    const uint64_t left = bytes.size() - offset;
    // 70000 bytes go out as 65536 and then 4464; the cap also keeps the cast to 32 bits lossless.
    const uint32_t chunk = left > 65536 ? 65536u : static_cast<uint32_t>(left);
    uint32_t written = 0;
    rc = host::WriteAt(io, &written, offset, bytes.data() + offset, chunk);
    ASSERT_FALSE(HostFailed(rc)) << "WriteAt at " << offset << " failed: 0x" << std::hex
                                 << static_cast<uint32_t>(rc);
    ASSERT_EQ(written, chunk);
    offset += written;
  }
}

HostObject* NewIoWith(framework::Host& host, std::string_view bytes) {
  HostObject* io = host.NewTempIo();
  if (io == nullptr) {
    ADD_FAILURE() << "NewTempIo failed";
    return nullptr;
  }
  WriteAll(io, bytes);
  return io;
}

}  // namespace testing_support
