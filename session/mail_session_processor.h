// The contract between the protocol handler task and the per-connection
// processor of one mail protocol.
#pragma once

#include <cstdint>

#include "host/host_types.h"
#include "session/thread_imp.h"

// Derives from CThreadImp, but its thread is never started: the task calls
// the operations directly from the thread in which a message arrives.
// Order of use: construct, Init (destroy at once if it fails), Detect and
// Process any number of times, Stop, destroy.
class CMailSessionProcessor : public CThreadImp {
 public:
  // The content loop in processors, called by Process itself.
  int32_t Run() override = 0;
  // The base answers VERDICT_NOT_RECOGNISED without looking at the data.
  virtual int32_t Detect(int32_t side, const uint8_t* data, uint32_t length);
  virtual HostError Process(int32_t side, const uint8_t* data, uint32_t length) = 0;
  // `params` points at a SessionProcessorParams record.
  virtual HostError Init(const void* params) = 0;
};
