// One session processor (with its analyzer) fed an arbitrary dialogue: the
// input begins with two bytes that plan the mail checks (pass, rewrite,
// empty or fail, two bits per check), then holds records of a side byte, a
// length byte and the chunk. Mostly server chunks, cut wherever the input
// cuts them; now and then a client chunk. What the session delivers is
// judged by the DeliveryOracle; at the end every host object the session
// made must be closed again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/delivery_oracle.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/plugin_host.h"
#include "fuzz/recording_target.h"
#include "host/traffic_records.h"
#include "session/pop3_session_processor.h"

namespace {

// No keep-alive line ever goes out within a run: the dialogue alone decides
// what happens.
constexpr uint32_t kQuietIntervalMs = 3600 * 1000;

// What a rewriting checker leaves: dot lines, a text that holds the
// terminator's bytes, a header with Content-Type, nothing at the end.
constexpr std::array<std::string_view, 5> kRewrites = {
    "Subject: replaced\r\n\r\nThe message was replaced.", ".\r\n..\r\n.", "a\r\n.\r\nb\r\n",
    "From: a\r\nContent-Type: text/plain\r\n\r\n.body",   "\r\n",
};

fuzz::CheckDecision Decide(uint16_t plan, size_t index) {
  const auto bits = static_cast<uint8_t>((plan >> (2 * (index % 8))) & 3u);
  fuzz::CheckDecision decision;
  decision.action = static_cast<fuzz::CheckAction>(bits);
  decision.rewrite = kRewrites[index % kRewrites.size()];
  return decision;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::PluginHost& host = fuzz::SharedHost();
  fuzz::FuzzInput input(data, size);
  const uint16_t plan = input.Word();
  {
    fuzz::RecordingTarget target(host.Host(), [plan](size_t index) { return Decide(plan, index); });
    TrafficProtocoller::process_msg_t session;
    session.formatLevel = 2;
    session.clientProcessId = 4242;
    auto processor = std::make_unique<CPOP3SessionProcessor>(kQuietIntervalMs);
    const SessionProcessorParams params{host.Task(), &session, target.object()};
    FUZZ_CHECK(processor->Init(&params) == ERR_OK, "Init failed");

    fuzz::DeliveryOracle oracle;
    while (!input.Empty()) {
      const bool fromClient = input.Byte() % 5 == 0;
      const std::string_view chunk = input.Record();
      const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
      const auto length = static_cast<uint32_t>(chunk.size());
      const int32_t side = fromClient ? SIDE_CLIENT : SIDE_SERVER;
      // As the task hands chunks on: detection first, then processing.
      const int32_t verdict = processor->Detect(side, bytes, length);
      if (verdict == VERDICT_POP3_RETRIEVING) {
        FUZZ_CHECK(fromClient, "a server chunk answered VERDICT_POP3_RETRIEVING");
        oracle.ResponseReset();
      }
      if (fromClient) {
        oracle.ClientFed(chunk);
      } else {
        oracle.ServerFed(chunk);
      }
      const HostError rc = processor->Process(side, bytes, length);
      FUZZ_CHECK(HostSucceeded(rc), "Process answered 0x%08x", static_cast<unsigned>(rc));
      oracle.Judge(target.TakeEvents());
      FUZZ_CHECK(processor->PendingReplies() == 0, "keep-alive replies pending");
    }
    processor->Stop();
    processor.reset();  // flushes what the session still holds
    oracle.Judge(target.TakeEvents());
    oracle.Finish();
  }
  host.CheckNothingLeft();
  return 0;
}
