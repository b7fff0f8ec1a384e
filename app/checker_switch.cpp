#include "app/checker_switch.h"

#include <utility>

#include "framework/host.h"

namespace app {

CheckerSwitch::CheckerSwitch(framework::Host& host) : host_(host) {}

CheckerSwitch::~CheckerSwitch() { Detach(); }

HostError CheckerSwitch::Attach(HostObject* source) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (receiver_ != nullptr) {
    return ERR_UNEXPECTED;
  }
  HostObject* receiver = host_.NewObject(nullptr, 0);
  if (receiver == nullptr) {
    return ERR_NO_MEMORY;
  }
  const HostError rc = host_.AddHandler(
      receiver, MSGCLS_MAIL_CHECK, source, 0,
      [this](uint32_t msgClass, uint32_t msgId, HostObject* sentOn, HostObject* context, void*,
             int32_t) { return OnMessage(msgClass, msgId, sentOn, context); });
  if (HostFailed(rc)) {
    host::CloseObject(receiver);
    return rc;
  }
  receiver_ = receiver;
  return ERR_OK;
}

void CheckerSwitch::Detach() {
  HostObject* receiver = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver = std::exchange(receiver_, nullptr);
  }
  if (receiver == nullptr) {
    return;
  }
  // Waits for the checks in progress on other threads.
  host_.RemoveHandlers(receiver, MSGCLS_MAIL_CHECK);
  host::CloseObject(receiver);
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
