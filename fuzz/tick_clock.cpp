#include "fuzz/tick_clock.h"

#include <chrono>

namespace fuzz {

void TickClock::Tick(uint32_t intervals) {
  std::map<platform::Handle, std::function<void()>> due;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ += intervals;
    if (intervals != 0) {
      due.swap(starts_);
    }
  }
  ticked_.notify_all();
  // Outside the lock: each thread made waits on this clock at once.
  for (auto& [stop, start] : due) {
    start();
  }
}

bool TickClock::StartsWhenDue(platform::Handle stop, const std::function<void()>& start) {
  std::lock_guard<std::mutex> hold(mutex_);
  starts_[stop] = start;
  return true;
}

void TickClock::SenderStarted(platform::Handle stop) {
  std::lock_guard<std::mutex> hold(mutex_);
  sent_[stop] = now_;
  stopping_.erase(stop);
}

void TickClock::SenderStopping(platform::Handle stop) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_.insert(stop);
    starts_.erase(stop);
  }
  ticked_.notify_all();
}

bool TickClock::WaitForNextLine(platform::Handle stop, uint32_t /*intervalMs*/) {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    if (stopping_.count(stop) != 0 ||
        platform::WaitForObject(stop, 0) != platform::WaitResult::kTimedOut) {
      return false;
    }
    uint64_t& sent = sent_[stop];
    if (sent < now_) {
      ++sent;
      return true;
    }
    // Ticks and stops notify; the time-out only bounds a stop set by some
    // other path than the sender's Stop.
    ticked_.wait_for(hold, std::chrono::milliseconds(20));
  }
}

}  // namespace fuzz
