// A stoppable worker thread.
#pragma once

#include <cstdint>

#include "host/host_types.h"
#include "platform/platform.h"
#include "platform/timed_start.h"

namespace pop3 {

// One operating-system thread per object and a manual-reset stop event the
// body watches. A derived class supplies the body as Run and calls Stop at the
// start of its own destruction when Run uses members of its own.
//
// Start, Stop and destruction are called from the owning thread only.
class CThreadImp {
 public:
  // Creates the stop event (manual reset, unsignalled). A failed creation
  // leaves it null, which makes every later Start fail.
  CThreadImp();
  // Stop, then close the stop event.
  virtual ~CThreadImp();
  CThreadImp(const CThreadImp&) = delete;
  CThreadImp& operator=(const CThreadImp&) = delete;

  // 0; ERR_UNEXPECTED while a thread handle is held; ERR_NO_MEMORY without a
  // stop event or when the thread cannot be created.
  virtual HostError Start();
  // As Start, but the thread is made only once `delayMs` have passed, and
  // not at all when Stop comes first: a body that would only wait that long
  // on the stop event costs no thread when it is stopped within the delay.
  // Until Stop the object holds the thread as if it ran (Start answers
  // ERR_UNEXPECTED). A thread that cannot be made at the deadline leaves the
  // body unrun (the same as one that ended at once). ERR_NO_MEMORY without a
  // stop event or room for the start.
  HostError StartAfter(uint32_t delayMs);
  // Signals the stop event, cancels a start that has not come or waits for
  // a running thread and closes its handle. Always 0.
  virtual HostError Stop();
  // The thread body. Its result is not used.
  virtual int32_t Run() = 0;

 protected:
  platform::Handle StopEvent() const { return stopEvent_; }
  // A thread handle is held: started and not stopped since (the body may
  // have returned already, or, after StartAfter, not have begun yet).
  bool HoldsThread() const { return thread_ != nullptr || pending_ != nullptr; }
  // The held thread handle (null when none); owned by this object.
  platform::Handle ThreadHandle() const { return thread_; }

 private:
  static uint32_t ThreadEntry(void* self);

  platform::Handle stopEvent_ = nullptr;  // owned
  platform::Handle thread_ = nullptr;     // owned
  // From StartAfter until Stop; owned (ended by Stop).
  platform::TimedStart pending_ = nullptr;
};

}  // namespace pop3
