// The message transforms through real temporary IO objects of the host
// library. The input is a flag byte, a byte that cuts the stream into
// pieces, and the bytes. Properties:
//   - UnstuffMessage (with the MIME-Version fix-up) of any bytes gives the
//     reference plain form, and MessageUnstuffer fed the same bytes in
//     pieces gives the same;
//   - StuffMessage of any plain form gives the reference wire form, and
//     UnstuffMessage without fix-up gives the plain form back;
//   - a message in proper wire form survives wire, plain, wire unchanged
//     apart from one "MIME-Version: 1.0" line in front of its Content-Type.
// The flag byte picks the IO: in memory, or on a host whose temporary IO
// spills to a file past 300 bytes. Once per process a message past 1 MiB
// goes through the ordinary host, which spills it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "content/dot_codec.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/io_bytes.h"
#include "fuzz/plugin_host.h"
#include "tests/content/transform_model.h"
#include "tests/support/io_util.h"

using namespace pop3;  // the plug-in under test

namespace {

using testing_support::ScopedObject;

constexpr std::string_view kMimeLine = "\r\nMIME-Version: 1.0";
constexpr size_t kOneMiB = 1024 * 1024;

framework::Host& SpillingHost() {
  static framework::Host host(framework::HostOptions{300, {}});
  return host;
}

std::string Unstuffed(framework::Host& host, std::string_view wire, ChunkFixup fixup) {
  const ScopedObject source(fuzz::NewIoWith(host, wire));
  const ScopedObject destination(fuzz::NewIoWith(host, "stale bytes the copy must drop"));
  FUZZ_CHECK(HostSucceeded(UnstuffMessage(source, destination, fixup)), "UnstuffMessage failed");
  return fuzz::ReadAll(destination);
}

std::string Stuffed(framework::Host& host, std::string_view plain) {
  const ScopedObject source(fuzz::NewIoWith(host, plain));
  const ScopedObject destination(fuzz::NewIoWith(host, "stale bytes the copy must drop"));
  FUZZ_CHECK(HostSucceeded(StuffMessage(source, destination)), "StuffMessage failed");
  return fuzz::ReadAll(destination);
}

// MessageUnstuffer fed `wire` in pieces of 1 to 64 bytes (long runs of
// bytes at once every few pieces), as the analyzer feeds it server chunks.
std::string UnstuffedInPieces(framework::Host& host, std::string_view wire, uint8_t cut) {
  const ScopedObject destination(fuzz::NewIoWith(host, "stale"));
  MessageUnstuffer unstuffer;
  FUZZ_CHECK(HostSucceeded(unstuffer.Begin(destination, AddMimeVersion)), "Begin failed");
  size_t at = 0;
  for (uint32_t piece = 0; at < wire.size(); ++piece) {
    size_t length = (cut * (piece + 1) + piece) % 64 + 1;
    if (piece % 5 == 4) {
      length *= 97;
    }
    if (length > wire.size() - at) {
      length = wire.size() - at;
    }
    FUZZ_CHECK(HostSucceeded(unstuffer.Feed(reinterpret_cast<const uint8_t*>(wire.data() + at),
                                            static_cast<uint32_t>(length))),
               "Feed failed");
    at += length;
  }
  FUZZ_CHECK(HostSucceeded(unstuffer.Finish()), "Finish failed");
  return fuzz::ReadAll(destination);
}

void CheckRoundTrips(framework::Host& host, std::string_view bytes, uint8_t cut) {
  // Any bytes as wire form.
  const std::string plain = Unstuffed(host, bytes, AddMimeVersion);
  FUZZ_CHECK(plain == contenttest::ModelUnstuff(bytes, true),
             "UnstuffMessage of %zu bytes differs from the reference", bytes.size());
  FUZZ_CHECK(UnstuffedInPieces(host, bytes, cut) == plain,
             "MessageUnstuffer in pieces differs from UnstuffMessage (%zu bytes)", bytes.size());

  // Any bytes as plain form.
  const std::string wire = Stuffed(host, bytes);
  FUZZ_CHECK(wire == contenttest::ModelStuff(bytes),
             "StuffMessage of %zu bytes differs from the reference", bytes.size());
  FUZZ_CHECK(Unstuffed(host, wire, nullptr) == bytes,
             "UnstuffMessage(StuffMessage(p)) != p for %zu bytes", bytes.size());

  // A proper wire form: wire, plain, wire.
  const std::string again = Stuffed(host, Unstuffed(host, wire, AddMimeVersion));
  if (again != wire) {
    const size_t line = again.find(kMimeLine);
    FUZZ_CHECK(line != std::string::npos && again.size() == wire.size() + kMimeLine.size(),
               "the round trip changed a %zu-byte wire form into %zu bytes", wire.size(),
               again.size());
    std::string without = again;
    without.erase(line, kMimeLine.size());
    FUZZ_CHECK(without == wire, "the round trip changed more than the MIME-Version line");
    FUZZ_CHECK(
        contenttest::LowerAscii(again.substr(line + kMimeLine.size(), 15)) == "\r\ncontent-type:",
        "the MIME-Version line is not in front of the Content-Type field");
  }
}

}  // namespace

// Once per process: the same properties for a message past 1 MiB (a
// Content-Type header without MIME-Version, stuffed dot lines, lines that
// hold the terminator's bytes once unstuffed) on the ordinary host, whose IO
// then lives in a file. Too costly to repeat for every input, whose IO
// spills on the low-threshold host instead.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string message = "From: a@example.org\r\nContent-Type: text/plain\r\n\r\n";
  while (message.size() <= kOneMiB) {
    message += "..a dot line\r\n..\r\nnot the end\r\n...\r\n\r\n";
  }
  message += "last line\r\n.\r\n";
  fuzz::PluginHost& host = fuzz::SharedHost();
  {
    const ScopedObject probe(fuzz::NewIoWith(host.Host(), message));
    FUZZ_CHECK(host.Host().IsSpilled(probe), "%zu bytes did not spill", message.size());
  }
  CheckRoundTrips(host.Host(), message, 7);
  host.CheckNothingLeft();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput input(data, size);
  const uint8_t flags = input.Byte();
  const uint8_t cut = input.Byte();
  const std::string_view bytes = input.Rest();
  if ((flags & 1) != 0) {
    CheckRoundTrips(SpillingHost(), bytes, cut);
  } else {
    fuzz::PluginHost& host = fuzz::SharedHost();
    CheckRoundTrips(host.Host(), bytes, cut);
    host.CheckNothingLeft();
  }
  return 0;
}
