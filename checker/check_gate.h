// The bound on the checks that run at once (--max-concurrent-checks): a
// check beyond it waits, in the order the checks came, until one ends. The
// bound may change while checks run or wait (a reload): it applies to the
// next check to start; 0 lets every check run at once. A waiting check
// holds its session's thread (the plug-in's request is synchronous) but no
// scanner; the plug-in's keep-alives for the session go on meanwhile, as
// for any check that takes long. Stop ends every wait, and any later one,
// with kStopped: pop3guard stops, and a check that has not started defers
// its message (it stays on the server). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace checker {

class CheckGate {
 public:
  explicit CheckGate(uint32_t limit = 0) : limit_(limit) {}
  CheckGate(const CheckGate&) = delete;
  CheckGate& operator=(const CheckGate&) = delete;

  enum class Entry {
    kEntered,  // now one of the checks running: Leave when it ends
    kStopped,  // Stop came first: the check must not run
  };
  // Waits for the check's turn. *waited (may be null) says whether it had
  // to wait at all.
  Entry Enter(bool* waited = nullptr);
  // REQUIRES: a matching Enter answered kEntered.
  void Leave();

  void SetLimit(uint32_t limit);
  void Stop();
  // Lets checks in again after a Stop (pop3guard started once more).
  void Start();

  uint32_t limit() const;
  size_t running() const;
  size_t waiting() const;
  // Waits until `count` checks wait (false when `timeout` passed first):
  // for tests, which may not sleep to see a check queued.
  bool WaitForWaiting(size_t count, std::chrono::milliseconds timeout);

 private:
  // Whether the check holding `ticket` may start now. REQUIRES: mutex_.
  bool MayStart(uint64_t ticket) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t limit_;                // guarded by mutex_
  size_t running_ = 0;            // guarded by mutex_
  bool stopped_ = false;          // guarded by mutex_
  uint64_t nextTicket_ = 0;       // guarded by mutex_
  std::deque<uint64_t> waiting_;  // guarded by mutex_; tickets, first come first
};

// Holds one check's place: Leave when it goes.
class CheckSlot {
 public:
  // `gate` may be null (no bound); else it must outlive the slot.
  explicit CheckSlot(CheckGate* gate) : gate_(gate) {}
  ~CheckSlot() { Release(); }
  CheckSlot(const CheckSlot&) = delete;
  CheckSlot& operator=(const CheckSlot&) = delete;

  // Kept only when `entry` is kEntered.
  void Keep(CheckGate::Entry entry) { held_ = entry == CheckGate::Entry::kEntered; }
  void Release() {
    if (gate_ != nullptr && held_) {
      gate_->Leave();
    }
    held_ = false;
  }

 private:
  CheckGate* const gate_;
  bool held_ = false;
};

}  // namespace checker
