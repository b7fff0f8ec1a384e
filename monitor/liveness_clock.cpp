#include "monitor/liveness_clock.h"

#include <algorithm>

namespace monitor {
namespace {

using Duration = LivenessClock::Duration;

// A `now` at or before `from` counts as zero, so elapsed time is never negative.
Duration Since(LivenessClock::Clock::time_point from, LivenessClock::Clock::time_point now) {
  if (now <= from) {
    return Duration{0};
  }
  return std::chrono::duration_cast<Duration>(now - from);
}

}  // namespace

LivenessClock::LivenessClock(Duration answerTimeout, Duration idleTimeout, Clock::time_point now)
    : answerTimeout_(answerTimeout),
      idleTimeout_(idleTimeout),
      lastActivity_(now),
      lastServer_(now) {}

void LivenessClock::SentToServer(Clock::time_point now) {
  if (awaiting_) {
    return;  // the clock already runs from the first thing unanswered
  }
  awaiting_ = true;
  unfinished_ = false;
  waitedBefore_ = Duration{0};
  answerSince_ = now;
}

void LivenessClock::ServerAnswerUnfinished(Clock::time_point now) {
  if (awaiting_) {
    return;  // what was sent since those bytes is awaited (a keep-alive NOOP)
  }
  awaiting_ = true;
  unfinished_ = true;
  waitedBefore_ = Duration{0};
  answerSince_ = now;
}

void LivenessClock::AnswerAwaitedSinceServerSent() {
  if (awaiting_ || paused_) {
    // While paused the handler works on what the server sent (a check):
    // its keep-alive line then says nothing of the server, and what it sent
    // the server meanwhile (a NOOP, from another thread) is awaited as sent.
    return;
  }
  awaiting_ = true;
  unfinished_ = true;
  waitedBefore_ = Duration{0};
  answerSince_ = lastServer_;
}

void LivenessClock::ServerAnswerEnded() {
  if (unfinished_) {
    awaiting_ = false;
    unfinished_ = false;
  }
}

void LivenessClock::ClientSent(Clock::time_point now) { lastActivity_ = now; }

void LivenessClock::ServerSent(Clock::time_point now) {
  awaiting_ = false;
  lastActivity_ = now;
  lastServer_ = now;
}

void LivenessClock::Pause(Clock::time_point now) {
  if (paused_) {
    return;
  }
  // Banks the running stretch. Sent at 0 ms, paused at 2000 and resumed at 5000, the answer clock
  // at 6000 reads 2000 + 1000 = 3000 ms.
  if (awaiting_) {
    waitedBefore_ += Since(answerSince_, now);
  }
  paused_ = true;
}

void LivenessClock::Resume(Clock::time_point now) {
  if (!paused_) {
    return;
  }
  paused_ = false;
  // Whatever was sent to the server meanwhile counts from here.
  answerSince_ = now;
  // Idle time, unlike answer time, is not carried over a pause: it starts again from zero.
  lastActivity_ = now;
}

Duration LivenessClock::AnswerWaited(Clock::time_point now) const {
  if (!awaiting_) {
    return Duration{0};
  }
  if (paused_) {
    return waitedBefore_;
  }
  // Something sent while paused starts its clock at the resume.
  return waitedBefore_ + Since(answerSince_, now);
}

LivenessClock::Expiry LivenessClock::Expired(Clock::time_point now) const {
  if (paused_) {
    return Expiry::kNone;
  }
  if (answerTimeout_.count() > 0 && awaiting_ && AnswerWaited(now) >= answerTimeout_) {
    return unfinished_ ? Expiry::kServerAnswerUnfinished : Expiry::kServerAnswer;
  }
  if (idleTimeout_.count() > 0 && Since(lastActivity_, now) >= idleTimeout_) {
    return Expiry::kIdle;
  }
  return Expiry::kNone;
}

// Overdue clocks are clamped to zero, so a wait built on this is never negative. With a 30000 ms
// limit and 30000 ms waited it answers 0, just when Expired starts to report.
Duration LivenessClock::Remaining(Clock::time_point now) const {
  Duration remaining = Duration::max();
  if (paused_) {
    return remaining;
  }
  if (answerTimeout_.count() > 0 && awaiting_) {
    remaining = std::min(remaining, std::max(Duration{0}, answerTimeout_ - AnswerWaited(now)));
  }
  if (idleTimeout_.count() > 0) {
    remaining =
        std::min(remaining, std::max(Duration{0}, idleTimeout_ - Since(lastActivity_, now)));
  }
  return remaining;
}

}  // namespace monitor
