/*
 * Ties one handler to a host object that exists while the checker is attached; a null receiver_
 * means not attached.
 */
#include "checker/check_receiver.h"

#include <utility>

#include "host/scoped_object.h"

namespace checker {

HostError CheckReceiver::Attach(HostObject* source, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receiver_ != nullptr) {
    return ERR_UNEXPECTED;
  }
  host::ScopedObject receiver(host_.NewObject(nullptr, 0));  // closed unless attached
  if (receiver.get() == nullptr) {
    return ERR_NO_MEMORY;
  }
  const HostError rc = host_.AddHandler(
      receiver.get(), MSGCLS_MAIL_CHECK, source, 0,
      [handler = std::move(handler)](uint32_t msgClass, uint32_t msgId, HostObject* sentOn,
                                     HostObject* context, void*, int32_t) {
        return handler(msgClass, msgId, sentOn, context);
      });
  // The early return closes the new object and leaves receiver_ null, so Attach can be tried
  // again.
  if (HostFailed(rc)) {
    return rc;
  }
  receiver_ = receiver.Release();
  return ERR_OK;
}

void CheckReceiver::Detach() {
  host::ScopedObject receiver;  // closed once its handlers are gone
  {
    // The lock covers just the taking of receiver_. RemoveHandlers may wait long, and a second
    // Detach meanwhile finds null and returns.
    std::lock_guard<std::mutex> lock(mutex_);
    receiver.Reset(std::exchange(receiver_, nullptr));
  }
  if (receiver.get() == nullptr) {
    return;
  }
  // Waits for the checks in progress on other threads.
  host_.RemoveHandlers(receiver.get(), MSGCLS_MAIL_CHECK);
}

}  // namespace checker
