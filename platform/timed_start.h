// Threads that start at a deadline, unless they are cancelled first.
//
// A keep-alive sender is armed for every held message, and sends its first
// line one interval (10 s) later; most checks end within milliseconds. A
// thread started for every such sender, even a parked one handed the body,
// costs a wake-up of another thread and a lock shared by every session.
// Here arming costs an allocation and a push onto a lock-free list, and a
// cancellation before the deadline one compare-and-swap: no thread, no
// wake-up, no shared lock (the lists are spread over a few heads, so that
// sessions on different processors rarely touch the same one). One timer
// thread, shared by the library, takes
// the armed starts off the list into a heap ordered by deadline and
// creates the thread (CreateThread) of each one that is due and still
// armed; it drops cancelled ones lazily. It is woken only for a deadline
// earlier than the one it sleeps until (it never sleeps longer than a
// second), and it ends after a few idle seconds and is started again by
// the next arming.
//
// Portable: built on the platform's own threads and events and on
// std::atomic, the same code for both backends.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

struct TimedStartObject;
// An armed start. Owned by whoever armed it until EndTimedStart.
using TimedStart = TimedStartObject*;

// Arms a thread that runs `body(argument)` once `delayMs` have passed (as
// CreateThread would make it then). Null when there is no memory for it.
TimedStart CreateTimedStart(ThreadBody body, void* argument, uint32_t delayMs);

// Ends `start`, which is gone afterwards. True when it was cancelled
// before its thread was created: the body never runs. False when the
// thread was created (or its creation was tried): *thread is then its
// handle, owned by the caller, or null when it could not be created.
// REQUIRES: `start` from CreateTimedStart, not ended yet.
bool EndTimedStart(TimedStart start, Handle* thread);

struct TimedStartCounts {
  uint64_t started = 0;    // threads created at their deadline, ever
  uint64_t timerRuns = 0;  // timer threads started, ever
  bool timerRunning = false;
};
TimedStartCounts GetTimedStartCounts();

// For the library's unload: the timer thread ends (waited for up to
// `waitMs`) and no start is made from now on; starts armed still can be
// ended.
void ShutDownTimedStarts(uint32_t waitMs);

// How long the timer thread stays without armed starts before it ends;
// for tests.
void SetTimedStartIdleTimeout(uint32_t milliseconds);

}  // namespace platform
