// The contract between the protocol handler task and the per-connection
// processor of one mail protocol.
#pragma once

#include <cstdint>

#include "host/host_types.h"
#include "platform/platform.h"
#include "session/thread_imp.h"

namespace pop3 {

// Derives from CThreadImp, but its thread is never started: the task calls
// the operations directly from the thread in which a message arrives.
// Order of use: construct, Init (destroy at once if it fails), Detect and
// Process any number of times, Stop, Close, destroy.
//
// Lifetime: the object is counted. Construction makes one reference (its
// creator's); every thread that uses it takes one more (AddRef) for the
// length of its use, and the last Release destroys it. So a processor that
// is closed while another thread still holds it (the host's session lock
// could not be taken, say) lives on until that thread lets go; Close ends
// its work, and the calls that come after Close do nothing.
// The destructor is protected and virtual: only Release deletes, through
// the base.
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor)
class CMailSessionProcessor : public CThreadImp {
 public:
  // One more reference. Any thread.
  void AddRef() { platform::InterlockedIncrement(&references_); }
  // One reference less; the last one destroys the object. Any thread.
  void Release() {
    if (platform::InterlockedDecrement(&references_) == 0) {
      delete this;
    }
  }

  // The content loop in processors, called by Process itself.
  int32_t Run() override = 0;
  // The base answers VERDICT_NOT_RECOGNISED without looking at the data.
  virtual int32_t Detect(int32_t side, const uint8_t* data, uint32_t length);
  virtual HostError Process(int32_t side, const uint8_t* data, uint32_t length) = 0;
  // `params` points at a SessionProcessorParams record.
  virtual HostError Init(const void* params) = 0;
  // The session is over: what the processor still holds is handed on or
  // dropped and its work ends, while the session's objects are still
  // there. Waits for a call in progress. The base does nothing.
  virtual void Close() {}

 protected:
  // Destroyed through Release only.
  ~CMailSessionProcessor() override = default;

 private:
  volatile int32_t references_ = 1;
};

}  // namespace pop3
