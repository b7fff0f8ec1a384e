/*
 * Takes the lock once on construction and gives it back on destruction, where the first failed
 * unlock ends the loop.
 */
#include "task/session_lock_scope.h"

namespace pop3 {

SessionLockScope::SessionLockScope(HostObject* lock, bool exclusive) : lock_(lock) {
  if (lock_ != nullptr && HostSucceeded(host::Lock(lock_, exclusive))) {
    count_ = 1;
  }
}

SessionLockScope::~SessionLockScope() {
  while (count_ != 0) {
    if (HostFailed(host::Unlock(lock_))) {
      break;
    }
    --count_;
  }
}

}  // namespace pop3
