// Holds one session lock for the length of a request.
#pragma once

#include <cstdint>

#include "host/host_object.h"

namespace pop3 {

// Takes `lock` (shared or exclusive) on creation and releases every lock it
// took on every way out of the scope. A lock that cannot be taken is not
// released; the request goes on without it.
//
// `lock` may be null (nothing is locked); otherwise it must stay valid for
// the life of the scope.
class SessionLockScope {
 public:
  SessionLockScope(HostObject* lock, bool exclusive);
  ~SessionLockScope();
  SessionLockScope(const SessionLockScope&) = delete;
  SessionLockScope& operator=(const SessionLockScope&) = delete;

  // Locks currently held by this scope: 0 or 1.
  uint32_t Count() const { return count_; }

 private:
  HostObject* const lock_;
  uint32_t count_ = 0;
};

}  // namespace pop3
