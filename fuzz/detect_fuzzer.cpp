// Detection over arbitrary chunk sequences: each record of the input is one
// chunk (a side byte, a length byte, the bytes). The analyzer's verdicts must
// follow the model chunk by chunk; a chunk that begins a client RETR run on a
// confirmed connection must leave the response state empty.

#include <cstddef>
#include <cstdint>

#include "analysis/pop3_session_analyzer.h"
#include "fuzz/detection_model.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/plugin_host.h"
#include "host/traffic_records.h"

namespace {

// Mostly the two real sides, now and then another value.
int32_t SideOf(uint8_t selector) {
  switch (selector % 8) {
    case 0:
    case 1:
    case 2:
      return SIDE_CLIENT;
    case 7:
      return static_cast<int32_t>(selector >> 3) - 8;  // -8 .. 23, 1 and 2 included
    default:
      return SIDE_SERVER;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::PluginHost& host = fuzz::SharedHost();
  {
    TrafficProtocoller::process_msg_t session;
    // No message target: nothing is sent, and no keep-alive ever starts,
    // since no status line is released here.
    CPOP3SessionAnalyzer analyzer(host.Task(), &session, nullptr);
    FUZZ_CHECK(analyzer.IsReady() == 1, "analyzer not ready");
    fuzz::DetectionModel model;
    fuzz::FuzzInput input(data, size);
    size_t chunkIndex = 0;
    while (!input.Empty()) {
      const int32_t side = SideOf(input.Byte());
      const std::string_view chunk = input.Record();
      const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
      const auto length = static_cast<uint32_t>(chunk.size());

      const fuzz::DetectionModel::Answer expected = model.Detect(side, chunk);
      const int32_t verdict = analyzer.Detect(side, chunk.empty() ? nullptr : bytes, length);
      FUZZ_CHECK(verdict == expected.verdict,
                 "chunk %zu (side %d, %u bytes): verdict %d, expected %d (flags 0x%04x)",
                 chunkIndex, side, length, verdict, expected.verdict, model.FlagWord());
      if (expected.reset) {
        FUZZ_CHECK(analyzer.CollectedLength() == 0 && analyzer.BacklogLength() == 0 &&
                       analyzer.HasContent() == 0,
                   "chunk %zu: a RETR left response state behind", chunkIndex);
      }
      // Server data is collected as the session would collect it, so that a
      // reset has something to drop.
      if (side == SIDE_SERVER) {
        FUZZ_CHECK(HostSucceeded(analyzer.Process(side, bytes, length)),
                   "chunk %zu: Process failed", chunkIndex);
      }
      ++chunkIndex;
    }
  }
  host.CheckNothingLeft();
  return 0;
}
