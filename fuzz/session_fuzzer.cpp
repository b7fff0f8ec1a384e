// One session processor (with its analyzer) fed an arbitrary dialogue: the
// input begins with two bytes that plan the mail checks (pass, rewrite,
// empty or fail, two bits per check) and a byte that may plan a host
// failure (which operation, whether it lasts, before or after Init; the
// next byte says which call), then holds records of a side byte, a length
// byte and the chunk. Mostly server chunks, cut wherever the input cuts
// them; now and then a client chunk. What the session delivers is judged by
// the DeliveryOracle; at the end every host object the session made must be
// closed again.
//
// Sends are never made to fail: the oracle sees what the target receives.
// The keep-alive threads create and write their line's IO when they start,
// so a planned creation or write failure may hit one of them instead of the
// session; what must hold holds either way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "analysis/pop3_session_analyzer.h"
#include "framework/fault_injector.h"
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

constexpr std::array<framework::HostOp, 6> kFailingOps = {
    framework::HostOp::kCreateObject, framework::HostOp::kReadAt,  framework::HostOp::kWriteAt,
    framework::HostOp::kGetSize,      framework::HostOp::kSetSize, framework::HostOp::kHeapRealloc,
};

// The failure a fault byte plans: bit 7 plans one, bit 6 makes it last,
// bit 5 plans it before Init, the low bits pick the operation.
struct FailurePlan {
  bool planned = false;
  bool beforeInit = false;
  bool sticky = false;
  framework::HostOp op = framework::HostOp::kReadAt;
  uint32_t nth = 1;

  void Arm(framework::FaultInjector& faults) const {
    faults.FailNth(op, nth, ERR_INTERNAL, sticky);
  }
};

FailurePlan PlanFailure(fuzz::FuzzInput& input) {
  FailurePlan plan;
  const uint8_t spec = input.Byte();
  if ((spec & 0x80) == 0) {
    return plan;
  }
  plan.planned = true;
  plan.sticky = (spec & 0x40) != 0;
  plan.beforeInit = (spec & 0x20) != 0;
  plan.op = kFailingOps[spec % kFailingOps.size()];
  plan.nth = input.Byte() + 1u;
  return plan;
}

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
  const FailurePlan failure = PlanFailure(input);
  framework::FaultInjector& faults = host.Host().Faults();
  {
    fuzz::RecordingTarget target(host.Host(), [plan](size_t index) { return Decide(plan, index); });
    TrafficProtocoller::process_msg_t session;
    session.formatLevel = 2;
    session.clientProcessId = 4242;
    auto processor = std::make_unique<CPOP3SessionProcessor>(kQuietIntervalMs);
    const SessionProcessorParams params{host.Task(), &session, target.object()};
    if (failure.planned && failure.beforeInit) {
      failure.Arm(faults);
    }
    const HostError init = processor->Init(&params);
    if (init != ERR_OK) {
      FUZZ_CHECK(failure.planned && failure.beforeInit, "Init failed");
      processor.reset();  // as the task does with a processor whose Init failed
      faults.Clear();
      FUZZ_CHECK(target.TakeEvents().empty(), "a processor whose Init failed sent something");
    }
    if (failure.planned && !failure.beforeInit) {
      failure.Arm(faults);
    }

    fuzz::DeliveryOracle oracle(failure.planned);
    while (processor != nullptr && !input.Empty()) {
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
        if (processor->Analyzer()->MessageCommandPending()) {
          oracle.MessageAsked();
        }
      } else {
        oracle.ServerFed(chunk);
      }
      const HostError rc = processor->Process(side, bytes, length);
      FUZZ_CHECK(HostSucceeded(rc), "Process answered 0x%08x", static_cast<unsigned>(rc));
      oracle.Judge(target.TakeEvents());
      FUZZ_CHECK(processor->PendingReplies() == 0, "keep-alive replies pending");
    }
    if (processor != nullptr) {
      processor->Stop();
      processor.reset();  // flushes what the session still holds
      oracle.Judge(target.TakeEvents());
      oracle.Finish();
    }
    faults.Clear();
  }
  host.CheckNothingLeft();
  return 0;
}
