// The host object on which a mail checker takes check requests: one
// MSGCLS_MAIL_CHECK handler for the messages of one source.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "framework/host.h"
#include "host/host_object.h"

namespace checker {

// Owns the receiver object while attached. Thread-safe. The host must
// outlive it.
class CheckReceiver {
 public:
  // (msgClass, msgId, the object the request was sent on, the message IO).
  using Handler = std::function<HostError(uint32_t msgClass, uint32_t msgId, HostObject* sentOn,
                                          HostObject* io)>;

  explicit CheckReceiver(framework::Host& host) : host_(host) {}
  // Detaches.
  ~CheckReceiver() { Detach(); }
  CheckReceiver(const CheckReceiver&) = delete;
  CheckReceiver& operator=(const CheckReceiver&) = delete;

  // Makes the receiver and registers `handler` for the check requests sent
  // on `source`: ERR_UNEXPECTED when attached already, ERR_NO_MEMORY, or the
  // registration's error (nothing is kept then).
  HostError Attach(HostObject* source, Handler handler);
  // Removes the handler, waiting for the checks in progress on other
  // threads, and closes the receiver. Nothing when not attached.
  void Detach();

 private:
  framework::Host& host_;
  std::mutex mutex_;
  HostObject* receiver_ = nullptr;  // owned; guarded by mutex_
};

}  // namespace checker
