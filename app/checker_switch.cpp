#include "app/checker_switch.h"

#include <utility>

#include "framework/host.h"

namespace app {

CheckerSwitch::CheckerSwitch(framework::Host& host) : receiver_(host) {}

CheckerSwitch::~CheckerSwitch() { Detach(); }

HostError CheckerSwitch::Attach(HostObject* source) {
  return receiver_.Attach(
      source, [this](uint32_t msgClass, uint32_t msgId, HostObject* sentOn, HostObject* io) {
        return OnMessage(msgClass, msgId, sentOn, io);
      });
}

void CheckerSwitch::Detach() { receiver_.Detach(); }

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
  if (!watcher_) {
    return checker->Answer(sentOn, io);
  }
  watcher_(sentOn, true);
  const HostError rc = checker->Answer(sentOn, io);
  watcher_(sentOn, false);
  return rc;
}

}  // namespace app
