#include "platform/timed_start.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>

namespace platform {

// One armed start. References: the armer's (until EndTimedStart) and the
// timer's (from the push until it drops or fires the start); whoever lets go
// last frees it.
struct TimedStartObject {
  ThreadBody body = nullptr;
  void* argument = nullptr;
  uint64_t deadlineMs = 0;
  std::atomic<int> state{0};  // a StartState
  std::atomic<int> references{2};
  // Written by the timer before state becomes kStarted; read by the armer
  // after it saw kStarted.
  Handle thread = nullptr;
  // In a list of new starts (pushed by armers, taken whole by the timer).
  TimedStartObject* next = nullptr;
  // In the timer's heap (a pairing heap: no allocation once armed).
  TimedStartObject* child = nullptr;
  TimedStartObject* sibling = nullptr;
};

namespace {

enum StartState : int { kArmed, kCancelled, kStarting, kStarted };

constexpr size_t kHeads = 16;
// The timer looks at the new starts at least this often, so that an arming
// whose deadline lies further ahead never wakes it.
constexpr uint64_t kLongestSleepMs = 1000;
constexpr uint32_t kDefaultIdleTimeoutMs = 5000;
constexpr uint64_t kAwake = ~uint64_t{0};

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void Release(TimedStartObject* start) {
  if (start->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete start;
  }
}

TimedStartObject* Meld(TimedStartObject* a, TimedStartObject* b) {
  if (a == nullptr) {
    return b;
  }
  if (b == nullptr) {
    return a;
  }
  if (b->deadlineMs < a->deadlineMs) {
    TimedStartObject* const t = a;
    a = b;
    b = t;
  }
  b->sibling = a->child;
  a->child = b;
  return a;
}

// The heap of the children of a root taken off, by the two-pass pairing.
TimedStartObject* MergePairs(TimedStartObject* first) {
  TimedStartObject* pairs = nullptr;  // melded pairs, in reverse order
  while (first != nullptr) {
    TimedStartObject* const a = first;
    TimedStartObject* const b = a->sibling;
    if (b == nullptr) {
      a->sibling = pairs;
      pairs = a;
      break;
    }
    first = b->sibling;
    a->sibling = nullptr;
    b->sibling = nullptr;
    TimedStartObject* const melded = Meld(a, b);
    melded->sibling = pairs;
    pairs = melded;
  }
  TimedStartObject* result = nullptr;
  while (pairs != nullptr) {
    TimedStartObject* const next = pairs->sibling;
    pairs->sibling = nullptr;
    result = Meld(result, pairs);
    pairs = next;
  }
  return result;
}

// The library's one timer. Constant-initialised and never destroyed, so
// that it is there for whatever runs at unload (see ShutDownTimedStarts).
class Timer {
 public:
  constexpr Timer() = default;

  void Arm(TimedStartObject* start) {
    if (closing_.load()) {
      // Never started: only the armer holds it.
      start->references.store(1);
      return;
    }
    Head& head = heads_[(reinterpret_cast<uintptr_t>(start) >> 6) % kHeads];
    TimedStartObject* first = head.first.load(std::memory_order_relaxed);
    do {
      start->next = first;
    } while (!head.first.compare_exchange_weak(first, start, std::memory_order_seq_cst,
                                               std::memory_order_relaxed));
    if (!running_.load(std::memory_order_seq_cst)) {
      StartThread();
    } else if (start->deadlineMs < wakeAt_.load(std::memory_order_seq_cst)) {
      // Before the timer would look again (or while it looks): it looks
      // once more.
      SetEvent(wake_);
    }
  }

  void ShutDown(uint32_t waitMs) {
    LockStarting();
    closing_.store(true);
    Handle const thread = thread_;
    thread_ = nullptr;
    if (wake_ != nullptr) {
      SetEvent(wake_);
    }
    UnlockStarting();
    bool ended = true;
    if (thread != nullptr) {
      ended = WaitForObject(thread, waitMs) == WaitResult::kSignalled;
      CloseHandle(thread);
    }
    if (ended) {
      // The timer's references go: the starts armed still are the armers'
      // to end, the others are freed now rather than lost with the library.
      for (Head& head : heads_) {
        TimedStartObject* start = head.first.exchange(nullptr);
        while (start != nullptr) {
          TimedStartObject* const next = start->next;
          Release(start);
          start = next;
        }
      }
      SweepHeap(false);
      LockStarting();
      if (wake_ != nullptr) {
        CloseHandle(wake_);
        wake_ = nullptr;
      }
      UnlockStarting();
    }
  }

  TimedStartCounts Counts() {
    TimedStartCounts counts;
    counts.started = started_.load();
    counts.timerRuns = runs_.load();
    counts.timerRunning = running_.load();
    return counts;
  }

  void SetIdleTimeout(uint32_t milliseconds) { idleTimeoutMs_.store(milliseconds); }

 private:
  struct alignas(64) Head {
    std::atomic<TimedStartObject*> first{nullptr};
  };

  // Starting and ending the timer thread are rare; a spin lock keeps the
  // object constant-initialised.
  void LockStarting() {
    while (starting_.exchange(true, std::memory_order_acquire)) {
      Sleep(0);
    }
  }
  void UnlockStarting() { starting_.store(false, std::memory_order_release); }

  void StartThread() {
    LockStarting();
    if (!running_.load() && !closing_.load()) {
      if (thread_ != nullptr) {
        // A timer that ended by itself and is returning.
        WaitForObject(thread_, kInfinite);
        CloseHandle(thread_);
        thread_ = nullptr;
      }
      if (wake_ == nullptr) {
        wake_ = CreateManualResetEvent(false);
      }
      if (wake_ != nullptr) {
        running_.store(true);
        thread_ = CreateThread(&Timer::Main, this);
        if (thread_ == nullptr) {
          running_.store(false);  // the next arming tries again
        } else {
          runs_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    UnlockStarting();
  }

  bool AnyNew() const {
    for (const Head& head : heads_) {
      if (head.first.load(std::memory_order_seq_cst) != nullptr) {
        return true;
      }
    }
    return false;
  }

  static uint32_t Main(void* self) {
    static_cast<Timer*>(self)->Loop();
    return 0;
  }

  void TakeNew() {
    for (Head& head : heads_) {
      TimedStartObject* start = head.first.exchange(nullptr, std::memory_order_seq_cst);
      while (start != nullptr) {
        TimedStartObject* const next = start->next;
        start->next = nullptr;
        if (start->state.load(std::memory_order_acquire) != kArmed) {
          Release(start);  // cancelled already: the common case
        } else {
          heap_ = Meld(heap_, start);
        }
        start = next;
      }
    }
  }

  void Fire(TimedStartObject* start) {
    int expected = kArmed;
    if (start->state.compare_exchange_strong(expected, kStarting, std::memory_order_acq_rel)) {
      start->thread = CreateThread(start->body, start->argument);
      start->state.store(kStarted, std::memory_order_release);
      started_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Takes every start out of the heap and puts back those still armed when
  // `keepArmed`, letting go of the others. Cancelled starts are otherwise
  // dropped only at their deadline: they would hold memory, and keep an
  // idle timer from ending, for a whole interval. REQUIRES: on the timer
  // thread, or with none running.
  void SweepHeap(bool keepArmed) {
    TimedStartObject* pending = heap_;
    heap_ = nullptr;
    while (pending != nullptr) {
      TimedStartObject* const node = pending;
      pending = node->sibling;
      if (TimedStartObject* const child = node->child) {
        TimedStartObject* last = child;
        while (last->sibling != nullptr) {
          last = last->sibling;
        }
        last->sibling = pending;
        pending = child;
      }
      node->child = nullptr;
      node->sibling = nullptr;
      if (keepArmed && node->state.load(std::memory_order_acquire) == kArmed) {
        heap_ = Meld(heap_, node);
      } else {
        Release(node);
      }
    }
  }

  void Loop() {
    uint64_t idleSince = NowMs();
    uint64_t lastPurge = idleSince;
    for (;;) {
      wakeAt_.store(kAwake);
      ResetEvent(wake_);
      if (closing_.load()) {
        return;
      }
      const uint64_t now = NowMs();
      TakeNew();
      while (heap_ != nullptr && heap_->deadlineMs <= now) {
        TimedStartObject* const due = heap_;
        heap_ = MergePairs(due->child);
        due->child = nullptr;
        Fire(due);
        Release(due);
      }
      if (now - lastPurge >= kLongestSleepMs) {
        lastPurge = now;
        SweepHeap(true);
      }
      uint64_t until = now + kLongestSleepMs;
      if (heap_ != nullptr) {
        idleSince = now;
        if (heap_->deadlineMs < until) {
          until = heap_->deadlineMs;
        }
      } else {
        const uint64_t idleEnd = idleSince + idleTimeoutMs_.load();
        if (now >= idleEnd) {
          LockStarting();
          running_.store(false);
          const bool more = AnyNew();
          if (more) {
            running_.store(true);  // armed meanwhile: it stays
          }
          UnlockStarting();
          if (!more) {
            return;
          }
          continue;
        }
        if (idleEnd < until) {
          until = idleEnd;
        }
      }
      wakeAt_.store(until);
      const uint64_t after = NowMs();
      if (until > after) {
        WaitForObject(wake_, static_cast<uint32_t>(until - after));
      }
    }
  }

  Head heads_[kHeads];
  std::atomic<bool> running_{false};
  // When the sleeping timer looks again; kAwake while it looks.
  std::atomic<uint64_t> wakeAt_{kAwake};
  std::atomic<bool> closing_{false};
  std::atomic<bool> starting_{false};
  std::atomic<uint32_t> idleTimeoutMs_{kDefaultIdleTimeoutMs};
  std::atomic<uint64_t> started_{0};
  std::atomic<uint64_t> runs_{0};
  // Guarded by starting_; wake_ is closed only at shut-down (Arm reads it
  // without the lock while the timer runs).
  Handle wake_ = nullptr;
  Handle thread_ = nullptr;
  // The timer thread's alone.
  TimedStartObject* heap_ = nullptr;
};

constinit Timer g_timer;

#ifdef _WIN32
// The POSIX backend shuts the timer down before it drains its workers; here
// it goes at the library's unload by itself.
constexpr uint32_t kUnloadWaitMs = 2000;
struct ShutDownAtUnload {
  ~ShutDownAtUnload() { ShutDownTimedStarts(kUnloadWaitMs); }
};
ShutDownAtUnload g_shutDownAtUnload;
#endif

}  // namespace

TimedStart CreateTimedStart(ThreadBody body, void* argument, uint32_t delayMs) {
  if (body == nullptr) {
    return nullptr;
  }
  auto* const start = new (std::nothrow) TimedStartObject();
  if (start == nullptr) {
    return nullptr;
  }
  start->body = body;
  start->argument = argument;
  start->deadlineMs = NowMs() + delayMs;
  g_timer.Arm(start);
  return start;
}

bool EndTimedStart(TimedStart start, Handle* thread) {
  *thread = nullptr;
  int expected = kArmed;
  if (start->state.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel)) {
    Release(start);
    return true;
  }
  // Being started: only the creation of its thread is waited for.
  while (start->state.load(std::memory_order_acquire) == kStarting) {
    Sleep(0);
  }
  *thread = start->thread;
  Release(start);
  return false;
}

TimedStartCounts GetTimedStartCounts() { return g_timer.Counts(); }

void SetTimedStartIdleTimeout(uint32_t milliseconds) { g_timer.SetIdleTimeout(milliseconds); }

void ShutDownTimedStarts(uint32_t waitMs) { g_timer.ShutDown(waitMs); }

}  // namespace platform
