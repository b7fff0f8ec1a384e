// One session processor (with its analyzer) fed a dialogue from the input:
// two bytes that plan the mail checks (pass, rewrite, empty or fail, two
// bits per check), two bytes that plan the keep-alive intervals passing
// during each check (0 to 3, two bits per check), a byte that may plan a
// host failure (which operation, whether it lasts, before or after Init;
// the next byte says which call), then records: a kind byte, whose low two
// bits 0 make a client chunk (mostly command lines, see ClientChunks) and
// anything else a server chunk (a length byte and the bytes, cut wherever
// the input cuts them; the kind byte 0xe3 instead repeats a block: the
// block as a record, a two-byte count, a byte whose low bits give the size
// of the chunks it goes in and whose top bit lets it grow past 64 KiB to
// 1 MiB and a little more, so that messages run across 4 KiB blocks, the
// host's spill threshold and 1 MiB; rarely, as a large one takes long).
// What the session delivers is judged by the
// DeliveryOracle against its own dialogue model; at the end every host
// object the session made must be closed again.
//
// The keep-alive senders run on a clock of the fuzzer's own: inside each
// check the planned intervals pass, and the check waits until the NOOPs
// owed (and the client keep-alive lines, where that keep-alive runs) have gone
// out, so that every run is reproducible. Their replies come from the
// input's server chunks like any other answer.
//
// Sends are never made to fail: the oracle sees what the target receives.
// With a host failure planned no interval passes (a planned creation or
// write failure may hit a keep-alive sender's line), and the oracle follows
// its model up to the failure, whose outcome is the session's end with
// the failure notice, or its recovery.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/fault_injector.h"
#include "fuzz/client_chunks.h"
#include "fuzz/delivery_oracle.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/plugin_host.h"
#include "fuzz/recording_target.h"
#include "fuzz/tick_clock.h"
#include "host/traffic_records.h"
#include "session/noop_server_thread.h"
#include "session/pop3_session_processor.h"

using namespace pop3;  // the plug-in under test

namespace {

// The keep-alive interval the senders are given; only the fuzzer's clock
// decides when one passes.
constexpr uint32_t kKeepAliveIntervalMs = 1000;
// A repeated block stops growing past these: beyond 1 MiB, but not much,
// where the input asks for it; otherwise beyond the spill threshold.
constexpr size_t kMaxRepeated = 1024 * 1024 + 64 * 1024;
constexpr size_t kMaxRepeatedSmall = 64 * 1024;
constexpr uint8_t kRepeatRecord = 0xe3;
// Generous: only a broken session keeps a check waiting this long for its
// keep-alive lines.
constexpr std::chrono::milliseconds kPatience{20000};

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

  // Answers the call count at which the failure strikes.
  uint32_t Arm(framework::FaultInjector& faults) const {
    const uint32_t at = faults.Calls(op) + nth;
    faults.FailNth(op, nth, ERR_INTERNAL, sticky);
    return at;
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
  const uint16_t keepAlives = input.Word();
  const FailurePlan failure = PlanFailure(input);
  framework::FaultInjector& faults = host.Host().Faults();
  {
    fuzz::TickClock clock;
    fuzz::RecordingTarget target(host.Host(), [plan](size_t index) { return Decide(plan, index); });
    fuzz::DialogueModel::CheckPlan checkPlan;
    checkPlan.intervals = [keepAlives](size_t index) {
      return static_cast<uint32_t>((keepAlives >> (2 * (index % 8))) & 3u);
    };
    checkPlan.fails = [plan](size_t index) {
      return Decide(plan, index).action == fuzz::CheckAction::kFail;
    };
    // The planned failure has struck once its operation has been called
    // often enough since it was armed.
    std::optional<uint32_t> failAt;
    std::function<bool()> struck;
    if (failure.planned) {
      struck = [&] { return failAt && faults.Calls(failure.op) >= *failAt; };
      checkPlan.intervals = [](size_t) { return 0u; };  // see above
    }
    fuzz::DeliveryOracle oracle(struck, checkPlan);
    target.SetCheckHook([&](size_t index) {
      const std::optional<fuzz::DeliveryOracle::PlannedCheck> planned = oracle.CheckPlanned(index);
      if (!planned || planned->intervals == 0) {
        return;
      }
      clock.Tick(planned->intervals);
      FUZZ_CHECK(
          target.WaitDuringCheck(SIDE_SERVER, kServerKeepAliveLine, planned->noops, kPatience),
          "check %zu: %u NOOPs did not go out", index, planned->noops);
      FUZZ_CHECK(
          !planned->clientKeepAlive || target.WaitDuringCheck(SIDE_CLIENT, kClientKeepAliveLine,
                                                              planned->intervals, kPatience),
          "check %zu: %u client keep-alive lines did not go out", index, planned->intervals);
    });

    TrafficProtocoller::process_msg_t session;
    session.formatLevel = 2;
    session.clientProcessId = 4242;
    auto processor = std::make_unique<CPOP3SessionProcessor>(kKeepAliveIntervalMs, &clock);
    const SessionProcessorParams params{host.Task(), &session, target.object()};
    if (failure.planned && failure.beforeInit) {
      failAt = failure.Arm(faults);
    }
    const HostError init = processor->Init(&params);
    if (init != ERR_OK) {
      FUZZ_CHECK(failure.planned && failure.beforeInit, "Init failed");
      processor.reset();  // as the task does with a processor whose Init failed
      faults.Clear();
      FUZZ_CHECK(target.TakeEvents().empty(), "a processor whose Init failed sent something");
    }
    if (failure.planned && !failure.beforeInit) {
      failAt = failure.Arm(faults);
    }

    fuzz::ClientChunks clientChunks;
    std::string chunk;
    // What is left of a repeated block, fed in chunks of `repeatPiece`.
    std::string repeated;
    size_t repeatAt = 0;
    size_t repeatPiece = 0;
    while (processor != nullptr && (!input.Empty() || repeatAt < repeated.size())) {
      bool fromClient = false;
      if (repeatAt < repeated.size()) {
        chunk.assign(repeated, repeatAt, repeatPiece);
        repeatAt += chunk.size();
      } else {
        const uint8_t kind = input.Byte();
        if (kind == kRepeatRecord) {
          const std::string_view block = input.Record();
          const size_t count = input.Word();
          const uint8_t sizes = input.Byte();
          repeatPiece = ((sizes & 0x7fu) + 1u) * 256u;
          const size_t most = (sizes & 0x80u) != 0 ? kMaxRepeated : kMaxRepeatedSmall;
          repeated.clear();
          repeatAt = 0;
          for (size_t i = 0; i < count && !block.empty() && repeated.size() < most; ++i) {
            repeated.append(block);
          }
          continue;
        }
        fromClient = (kind & 3u) == 0;
        if (fromClient) {
          chunk = clientChunks.Next(kind, input);
        } else {
          chunk.assign(input.Record());
        }
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
      const auto length = static_cast<uint32_t>(chunk.size());
      const int32_t side = fromClient ? SIDE_CLIENT : SIDE_SERVER;
      // As the task hands chunks on: detection first, then processing.
      const int32_t verdict = processor->Detect(side, bytes, length);
      FUZZ_CHECK(fromClient || verdict != VERDICT_POP3_RETRIEVING,
                 "a server chunk answered VERDICT_POP3_RETRIEVING");
      if (fromClient) {
        oracle.ClientFed(chunk);
      } else {
        oracle.ServerFed(chunk);
      }
      const HostError rc = processor->Process(side, bytes, length);
      FUZZ_CHECK(HostSucceeded(rc), "Process answered 0x%08x", static_cast<unsigned>(rc));
      oracle.Judge(target.TakeEvents());
      const std::optional<size_t> replies = oracle.KeepAlivesPending();
      FUZZ_CHECK(!replies || *replies == static_cast<size_t>(processor->PendingReplies()),
                 "%d keep-alive replies pending, %zu expected", processor->PendingReplies(),
                 replies.value_or(0));
    }
    if (processor != nullptr) {
      oracle.Ending();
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
