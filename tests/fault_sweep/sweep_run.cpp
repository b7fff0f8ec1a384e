/*
 * Plays the script once through a new harness and gathers what the judge and the sweep need.
 * Nested scopes fix the order: the session is destroyed before the counters and live totals are
 * read, the observer goes before the task is stopped, and the harness goes last. The injector is
 * cleared before the failure is set and again after the counts are copied, so the stop stays out
 * of the recorded numbers.
 */
#include "sweep_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "plugin_harness.h"

namespace fault_sweep {
namespace {

// The client's process id the session record carries.
constexpr uint32_t kClientProcessId = 4242;
// Generous: a stop that takes this long has hung.
constexpr std::chrono::seconds kStopTimeout{60};

std::string Hex(HostError code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(code));
  return text;
}

// Stops the task; a stop that does not complete ends the test binary, as no
// later point could run behind it.
void StopTask(monitor_test::PluginHarness& harness, SweepOutcome& outcome) {
  // Runs on its own thread so that the wait can time out. The future of std::async blocks in its
  // destructor until the call ends, so returning after a timeout would hang here; hence the abort.
  std::future<HostError> stop = std::async(
      std::launch::async, [&harness] { return harness.SetTaskState(TASK_REQUEST_STOP); });
  if (stop.wait_for(kStopTimeout) != std::future_status::ready) {
    std::fprintf(stderr, "fault sweep: the task's stop did not complete\n");
    std::abort();
  }
  const HostError stopped = stop.get();
  if (HostFailed(stopped)) {
    outcome.problems.push_back("the stop answered " + Hex(stopped));
  }
  const std::vector<uint32_t> states = harness.TaskStates();
  if (states.empty() || states.back() != TASK_STATE_STOPPED) {
    outcome.problems.push_back("the task did not broadcast its stopped state");
  }
  // Exactly one trace is expected; none and two are both reported.
  if (harness.CountTraces("pop3\tStop request processed") != 1) {
    outcome.problems.push_back("the stop procedure did not finish");
  }
}

}  // namespace

SweepOutcome RunSweepSession(const SweepScript& script,
                             const std::optional<FailurePoint>& failure) {
  SweepOutcome outcome;
  monitor_test::PluginHarness::Options options;
  options.host.spillThreshold = kSpillThreshold;
  monitor_test::PluginHarness harness(options);
  if (!harness.Error().empty()) {
    outcome.problems.push_back("harness: " + harness.Error());
    return outcome;
  }
  framework::Host& host = harness.GetHost();
  {
    SessionObserver observer(harness);
    if (!observer.Error().empty()) {
      outcome.problems.push_back("observer: " + observer.Error());
      return outcome;
    }
    // Taken with the observer already built and compared while it is still alive, so front_ and
    // back_ count on both sides and cancel out.
    const size_t objectsBefore = host.LiveObjectCount();
    const size_t heapBefore = host.LiveHeapBlockCount();

    // Call numbers count from here.
    host.Faults().Clear();
    // Set after Clear, so call 5 means the fifth call of that kind from here on; with no failure
    // given this is the clean run.
    if (failure.has_value()) {
      host.Faults().FailNth(failure->op, failure->call, failure->code);
    }
    {
      monitor_test::ScriptedSession session(harness.Monitor(), kClientProcessId);
      if (session.Opened()) {
        observer.WatchTarget(session.Session().MessageTarget());
        for (const Step& step : script.steps) {
          const bool going =
              step.side == SIDE_CLIENT ? session.Client(step.bytes) : session.Server(step.bytes);
          if (!going) {
            outcome.sessionEnded = true;
            break;
          }
        }
        outcome.endReason = session.Session().EndReason();
        session.Close();
      } else {
        // Counts as ended, which lets the judge accept streams that stop short: a failure during
        // opening is an allowed outcome.
        outcome.sessionEnded = true;
        outcome.endReason = "the session could not be opened";
      }
      outcome.clientReceived = session.ClientReceived();
      outcome.serverReceived = session.ServerReceived();
    }
    // Read after the session's scope, so calls made while it closes and is destroyed are included.
    for (size_t op = 0; op < kOpKinds; ++op) {
      outcome.calls[op] = host.Faults().Calls(static_cast<framework::HostOp>(op));
      outcome.hostCalls[op] = observer.HostCalls(static_cast<framework::HostOp>(op));
    }
    host.Faults().Clear();
    outcome.pluginSends = observer.PluginSends();
    outcome.checks = observer.Checks();
    for (const checker::CheckDecision& decision : harness.Decisions()) {
      outcome.replacedByChecker += decision.replaced ? 1 : 0;
    }

    // Everything the session's processor made is gone with it.
    const size_t objectsAfter = host.LiveObjectCount();
    if (objectsAfter != objectsBefore) {
      outcome.problems.push_back(
          "host objects open before the session: " + std::to_string(objectsBefore) +
          ", after it: " + std::to_string(objectsAfter));
    }
    const size_t heapAfter = host.LiveHeapBlockCount();
    if (heapAfter != heapBefore) {
      outcome.problems.push_back(
          "host heap blocks before the session: " + std::to_string(heapBefore) +
          ", after it: " + std::to_string(heapAfter));
    }
  }
  StopTask(harness, outcome);
  return outcome;
}

}  // namespace fault_sweep
