// Makes chosen host operations fail on demand, so that every failure path of
// the plug-in can be driven from a test.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "host/host_types.h"

namespace framework {

enum class HostOp : uint32_t {
  kCreateObject,
  kReadAt,
  kWriteAt,
  kGetSize,
  kSetSize,
  kHeapRealloc,
  kSendMessage,
  kRegisterInterface,
  kRegisterCustomProperty,
  kLock,
  kCount
};

class FaultInjector {
 public:
  // The `nth` call of `op` from now on (1 = the next one) answers `code`
  // instead of doing its work. With `sticky`, that call and every later one
  // fail.
  void FailNth(HostOp op, uint32_t nth, HostError code, bool sticky = false);
  // Forgets every planned failure and resets the call counts.
  void Clear();
  // Calls of `op` counted since construction or the last Clear.
  uint32_t Calls(HostOp op) const;

  // Called by the host at the start of each operation: counts the call and
  // answers the code it must fail with, or ERR_OK.
  HostError Check(HostOp op);

 private:
  struct Plan {
    uint32_t failAt = 0;  // 0: no failure planned (absolute call number)
    HostError code = ERR_OK;
    bool sticky = false;
  };
  // Counts are atomic so that an unarmed injector costs one increment per
  // call; plans are read and changed under the mutex.
  mutable std::mutex mutex_;
  std::array<std::atomic<uint32_t>, static_cast<size_t>(HostOp::kCount)> calls_{};
  std::array<Plan, static_cast<size_t>(HostOp::kCount)> plans_{};
  std::atomic<uint32_t> planned_{0};  // number of plans in force
};

}  // namespace framework
