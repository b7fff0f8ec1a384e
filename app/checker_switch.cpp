#include "app/checker_switch.h"

#include <utility>

#include "framework/host.h"
#include "host/scoped_object.h"

namespace app {

CheckerSwitch::CheckerSwitch(framework::Host& host) : host_(host) {}

CheckerSwitch::~CheckerSwitch() { Detach(); }

HostError CheckerSwitch::Attach(HostObject* source) {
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
      [this](uint32_t msgClass, uint32_t msgId, HostObject* sentOn, HostObject* context, void*,
             int32_t) { return OnMessage(msgClass, msgId, sentOn, context); });
  if (HostFailed(rc)) {
    return rc;
  }
  receiver_ = receiver.Release();
  return ERR_OK;
}

void CheckerSwitch::Detach() {
  host::ScopedObject receiver;  // closed once its handlers are gone
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver.Reset(std::exchange(receiver_, nullptr));
  }
  if (receiver.get() == nullptr) {
    return;
  }
  // Waits for the checks in progress on other threads.
  host_.RemoveHandlers(receiver.get(), MSGCLS_MAIL_CHECK);
}

void CheckerSwitch::Use(std::shared_ptr<checker::MailChecker> checker) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = std::move(checker);
}

std::shared_ptr<checker::MailChecker> CheckerSwitch::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

HostError CheckerSwitch::OnMessage(uint32_t msgClass, uint32_t msgId, HostObject* sentOn,
                                   HostObject* io) {
  if (msgClass != MSGCLS_MAIL_CHECK || msgId != 0) {
    return ERR_OK;
  }
  const std::shared_ptr<checker::MailChecker> checker = Current();
  if (checker == nullptr) {
    // No check can be made: the message is not delivered.
    return ERR_NOT_AVAILABLE;
  }
  return checker->Answer(sentOn, io);
}

}  // namespace app
