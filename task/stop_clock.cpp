#include "task/stop_clock.h"

#include <atomic>

namespace pop3 {
namespace {

// Read by the thread that stops the task, set by tests only.
std::atomic<StopClock>& Clock() {
  static std::atomic<StopClock> clock{nullptr};
  return clock;
}

}  // namespace

std::time_t StopClockNow() {
  const StopClock clock = Clock().load();
  return clock != nullptr ? clock() : std::time(nullptr);
}

StopClock SetStopClock(StopClock clock) { return Clock().exchange(clock); }

}  // namespace pop3
