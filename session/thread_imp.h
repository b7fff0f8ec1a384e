// A stoppable worker thread.
#pragma once

#include <cstdint>

#include "host/host_types.h"
#include "platform/platform.h"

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
  // Signals the stop event, waits for a running thread and closes its
  // handle. Always 0.
  virtual HostError Stop();
  // The thread body. Its result is not used.
  virtual int32_t Run() = 0;

 protected:
  platform::Handle StopEvent() const { return stopEvent_; }
  // A thread handle is held: started and not stopped since (the body may
  // have returned already).
  bool HoldsThread() const { return thread_ != nullptr; }
  // The held thread handle (null when none); owned by this object.
  platform::Handle ThreadHandle() const { return thread_; }

 private:
  static uint32_t ThreadEntry(void* self);

  platform::Handle stopEvent_ = nullptr;  // owned
  platform::Handle thread_ = nullptr;     // owned
};

}  // namespace pop3
