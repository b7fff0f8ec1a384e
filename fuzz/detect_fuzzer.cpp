// Detection over arbitrary chunk sequences: each record of the input is one
// chunk (a side byte, a length byte, the bytes). The analyzer's verdicts must
// follow the model chunk by chunk, and detection never touches what the
// analyzer has collected (a client RETR run on a confirmed connection
// included).
//
// So that there is something collected, the chunks are handed over to the
// analyzer as a session would (client chunks as sent, server chunks for
// processing) from the first chunk on, as long as the fuzzer's own dialogue
// model can follow them; a chunk it cannot follow is only detected. When the
// first chunk cannot be handed over, none is.

#include <cstddef>
#include <cstdint>

#include "analysis/pop3_session_analyzer.h"
#include "fuzz/detection_model.h"
#include "fuzz/dialogue_model.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/plugin_host.h"
#include "host/traffic_records.h"

using namespace pop3;  // the plug-in under test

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
    // No message target: nothing is sent, no item is ever released, and no
    // keep-alive ever starts.
    CPOP3SessionAnalyzer analyzer(host.Task(), &session, nullptr);
    FUZZ_CHECK(analyzer.IsReady() == 1, "analyzer not ready");
    fuzz::DetectionModel model;
    fuzz::DialogueModel dialogue({});
    dialogue.PassClientChunksWhole();  // no processor between: the analyzer gets each chunk
    bool handingOver = true;
    fuzz::FuzzInput input(data, size);
    size_t chunkIndex = 0;
    while (!input.Empty()) {
      const int32_t side = SideOf(input.Byte());
      const std::string_view chunk = input.Record();
      const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
      const auto length = static_cast<uint32_t>(chunk.size());

      const fuzz::DetectionModel::Answer expected = model.Detect(side, chunk);
      const uint64_t collected = analyzer.CollectedLength();
      const uint64_t backlog = analyzer.BacklogLength();
      const int32_t verdict = analyzer.Detect(side, chunk.empty() ? nullptr : bytes, length);
      FUZZ_CHECK(verdict == expected.verdict,
                 "chunk %zu (side %d, %u bytes): verdict %d, expected %d (flags 0x%04x)",
                 chunkIndex, side, length, verdict, expected.verdict, model.FlagWord());
      FUZZ_CHECK(analyzer.CollectedLength() == collected && analyzer.BacklogLength() == backlog,
                 "chunk %zu: detection%s changed what was collected", chunkIndex,
                 expected.reset ? " (a RETR)" : "");

      if (handingOver && !chunk.empty() && (side == SIDE_CLIENT || side == SIDE_SERVER)) {
        fuzz::DialogueModel trial = dialogue;
        if (side == SIDE_CLIENT) {
          trial.ClientChunk(chunk);
        } else {
          trial.ServerChunk(chunk);
        }
        if (!trial.Failed()) {
          dialogue = std::move(trial);
          const HostError handed = side == SIDE_CLIENT ? analyzer.ClientSent(bytes, length)
                                                       : analyzer.Process(side, bytes, length);
          FUZZ_CHECK(HostSucceeded(handed) && analyzer.IsReady() == 1,
                     "chunk %zu: the analyzer failed on a chunk the dialogue follows", chunkIndex);
        } else if (chunkIndex == 0) {
          handingOver = false;
        }
        (void)dialogue.TakeExpected();
      } else if (chunkIndex == 0) {
        handingOver = false;
      }
      ++chunkIndex;
    }
  }
  host.CheckNothingLeft();
  return 0;
}
