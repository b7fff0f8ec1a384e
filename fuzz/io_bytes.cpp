#include "fuzz/io_bytes.h"

#include <cstdint>

#include "fuzz/fuzz_check.h"

namespace fuzz {

namespace {
constexpr uint32_t kBlock = 64 * 1024;
}  // namespace

std::string ReadAll(HostObject* io) {
  std::string bytes;
  char block[kBlock];
  for (;;) {
    uint32_t got = 0;
    const HostError rc = host::ReadAt(io, &got, bytes.size(), block, sizeof block);
    FUZZ_CHECK(HostSucceeded(rc), "ReadAt answered 0x%08x", static_cast<unsigned>(rc));
    if (got == 0) {
      return bytes;
    }
    bytes.append(block, got);
  }
}

void ReplaceWith(HostObject* io, std::string_view bytes) {
  FUZZ_CHECK(HostSucceeded(host::SetSize(io, 0)), "SetSize failed");
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    const size_t left = bytes.size() - at;
    const auto size = static_cast<uint32_t>(left < kBlock ? left : kBlock);
    uint32_t written = 0;
    const HostError rc = host::WriteAt(io, &written, at, bytes.data() + at, size);
    FUZZ_CHECK(HostSucceeded(rc) && written == size, "WriteAt answered 0x%08x",
               static_cast<unsigned>(rc));
  }
}

HostObject* NewIoWith(framework::Host& host, std::string_view bytes) {
  HostObject* const io = host.NewTempIo();
  FUZZ_CHECK(io != nullptr, "no temporary IO");
  ReplaceWith(io, bytes);
  return io;
}

}  // namespace fuzz
