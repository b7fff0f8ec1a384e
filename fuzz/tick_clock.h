// The keep-alive clock of a fuzzed session: time passes only when the fuzz
// target ticks it, so every keep-alive line goes out where the input plans
// it. Each Tick is one interval for every sender that runs; a sender started
// later waits for the next Tick. A waiting sender wakes at once on a tick
// and on its stop (which the sender tells the clock of), so that neither a
// check's keep-alive lines nor its end wait for a poll. A sender's thread is
// made only by the first Tick after its start, on the ticking thread, which
// must be the sender's owner (the fuzz target ticks inside the check).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "session/keep_alive_clock.h"

namespace fuzz {

class TickClock final : public pop3::IKeepAliveClock {
 public:
  void Tick(uint32_t intervals);

  // IKeepAliveClock
  void SenderStarted(platform::Handle stop) override;
  void SenderStopping(platform::Handle stop) override;
  bool StartsWhenDue(platform::Handle stop, const std::function<void()>& start) override;
  bool WaitForNextLine(platform::Handle stop, uint32_t intervalMs) override;

 private:
  std::mutex mutex_;
  std::condition_variable ticked_;
  uint64_t now_ = 0;  // intervals passed
  // Per sender (by its stop event): the intervals it has sent lines for.
  std::map<platform::Handle, uint64_t> sent_;
  std::set<platform::Handle> stopping_;  // told of by SenderStopping
  // Senders whose thread the next Tick makes (most checks pass no interval
  // and then make none).
  std::map<platform::Handle, std::function<void()>> starts_;
};

}  // namespace fuzz
