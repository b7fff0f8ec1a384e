// One sweep point: a fresh harness with the real plug-in, the sweep script
// played through the traffic monitor with at most one host call failing,
// the session closed, the host's object and heap accounting compared, and
// the task stopped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/fault_injector.h"
#include "session_observer.h"
#include "sweep_script.h"

namespace fault_sweep {

inline constexpr size_t kOpKinds = static_cast<size_t>(framework::HostOp::kCount);

// The call that fails: the `call`-th of `op` counted from the session's
// opening, answering `code`.
struct FailurePoint {
  framework::HostOp op = framework::HostOp::kCount;
  uint32_t call = 0;
  HostError code = ERR_OK;
};

struct SweepOutcome {
  // What went wrong in the run itself (harness, observer, accounting, stop).
  std::vector<std::string> problems;
  std::string clientReceived;
  std::string serverReceived;
  bool sessionEnded = false;  // ended before the script was over
  std::string endReason;
  // Calls of every kind counted from the session's opening to its close.
  std::array<uint32_t, kOpKinds> calls{};
  std::array<std::vector<CallRange>, kOpKinds> hostCalls;
  std::vector<uint32_t> pluginSends;
  std::vector<CheckRecord> checks;
  // Mail checks whose message the checker replaced with its notice.
  uint32_t replacedByChecker = 0;
};

// Plays `script` once; with `failure`, exactly that call fails (one shot).
SweepOutcome RunSweepSession(const SweepScript& script, const std::optional<FailurePoint>& failure);

}  // namespace fault_sweep
