/*
 * Counts the intervals ticked and the lines granted per sender, letting a sender go while it is
 * behind: after Tick(2), two calls of WaitForNextLine return true.
 */
#include "fuzz/tick_clock.h"

#include <chrono>

namespace fuzz {

void TickClock::Tick(uint32_t intervals) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ += intervals;
  }
  ticked_.notify_all();
}

void TickClock::SenderStarted(platform::Handle stop) {
  std::lock_guard<std::mutex> hold(mutex_);
  sent_[stop] = now_;
}

bool TickClock::WaitForNextLine(platform::Handle stop, uint32_t /*intervalMs*/) {
  for (;;) {
    if (platform::WaitForObject(stop, 0) != platform::WaitResult::kTimedOut) {
      return false;
    }
    std::unique_lock<std::mutex> hold(mutex_);
    uint64_t& sent = sent_[stop];
    if (sent < now_) {
      ++sent;
      return true;
    }
    // The wait is bounded because a signalled stop event does not notify `ticked_`.
    ticked_.wait_for(hold, std::chrono::milliseconds(1));
  }
}

}  // namespace fuzz
