/*
 * Moves whole contents between host IO objects and strings in blocks of at most 64 KiB. The Try
 * functions report a failed host call as false; ReadAll, ReplaceWith and NewIoWith build on them
 * and abort instead.
 */
#include "fuzz/io_bytes.h"

#include <cstdint>

#include "fuzz/fuzz_check.h"

namespace fuzz {

namespace {
constexpr uint32_t kBlock = 64 * 1024;
}  // namespace

bool TryReadAll(HostObject* io, std::string* out) {
  out->clear();
  char block[kBlock];
  for (;;) {
    uint32_t got = 0;
    if (HostFailed(host::ReadAt(io, &got, out->size(), block, sizeof block))) {
      return false;
    }
    // A successful read of zero bytes marks the end; a short read just continues from the new
    // size.
    if (got == 0) {
      return true;
    }
    out->append(block, got);
  }
}

bool TryReplaceWith(HostObject* io, std::string_view bytes) {
  // Truncating first leaves no tail of longer old content.
  if (HostFailed(host::SetSize(io, 0))) {
    return false;
  }
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    const size_t left = bytes.size() - at;
    const auto size = static_cast<uint32_t>(left < kBlock ? left : kBlock);
    uint32_t written = 0;
    // A short write counts as a failure too.
    if (HostFailed(host::WriteAt(io, &written, at, bytes.data() + at, size)) || written != size) {
      return false;
    }
  }
  return true;
}

std::string ReadAll(HostObject* io) {
  std::string bytes;
  FUZZ_CHECK(TryReadAll(io, &bytes), "a read failed after %zu bytes", bytes.size());
  return bytes;
}

void ReplaceWith(HostObject* io, std::string_view bytes) {
  FUZZ_CHECK(TryReplaceWith(io, bytes), "a write of %zu bytes failed", bytes.size());
}

HostObject* NewIoWith(framework::Host& host, std::string_view bytes) {
  HostObject* const io = host.NewTempIo();
  FUZZ_CHECK(io != nullptr, "no temporary IO");
  ReplaceWith(io, bytes);
  return io;
}

}  // namespace fuzz
