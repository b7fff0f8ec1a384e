// What a keep-alive sender waits for between two lines.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/platform.h"

namespace pop3 {

class IKeepAliveClock {
 public:
  virtual ~IKeepAliveClock() = default;
  // A sender whose stop event is `stop` is started: its first line is due
  // one interval from now. Called on the owner's thread, before the
  // sender's thread runs.
  virtual void SenderStarted(platform::Handle /*stop*/) {}
  // That sender is being stopped: `stop` is set. Called on the owner's
  // thread before it waits for the sender's thread to end, so that a clock
  // whose wait does not watch the event wakes the sender at once.
  virtual void SenderStopping(platform::Handle /*stop*/) {}
  // A clock that knows when that sender's first line is due may make its
  // thread only then, as real time does: it answers true and calls `start`
  // (on the owner's thread) when the line is due, and never once
  // SenderStopping came first. False (the default): the sender starts its
  // thread at once, which waits on the clock. Called on the owner's thread
  // after SenderStarted.
  virtual bool StartsWhenDue(platform::Handle /*stop*/, const std::function<void()>& /*start*/) {
    return false;
  }
  // Waits until the next line is due: true then; false once `stop` is
  // signalled or the wait fails. Called on the sender's own thread.
  virtual bool WaitForNextLine(platform::Handle stop, uint32_t intervalMs) = 0;
};

// The interval passes on the clock: the next line is due when `stop` has
// not been signalled for `intervalMs`.
class IntervalClock final : public IKeepAliveClock {
 public:
  bool WaitForNextLine(platform::Handle stop, uint32_t intervalMs) override {
    return platform::WaitForObject(stop, intervalMs) == platform::WaitResult::kTimedOut;
  }
};

}  // namespace pop3
