#include "app/checker_switch.h"

#include <utility>

#include "framework/host.h"

namespace app {

CheckerSwitch::CheckerSwitch(framework::Host& host, RouteOf routeOf)
    : routeOf_(std::move(routeOf)), receiver_(host) {}

CheckerSwitch::~CheckerSwitch() { Detach(); }

HostError CheckerSwitch::Attach(HostObject* source) {
  return receiver_.Attach(
      source, [this](uint32_t msgClass, uint32_t msgId, HostObject* sentOn, HostObject* io) {
        return OnMessage(msgClass, msgId, sentOn, io);
      });
}

void CheckerSwitch::Detach() { receiver_.Detach(); }

void CheckerSwitch::Use(std::shared_ptr<checker::MailChecker> fallback,
                        std::map<std::string, std::shared_ptr<checker::MailChecker>> byRoute) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(fallback);
  byRoute_ = std::move(byRoute);
}

std::shared_ptr<checker::MailChecker> CheckerSwitch::Current(const std::string& route) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = byRoute_.find(route);
  return found != byRoute_.end() ? found->second : fallback_;
}

HostError CheckerSwitch::OnMessage(uint32_t msgClass, uint32_t msgId, HostObject* sentOn,
                                   HostObject* io) {
  if (msgClass != MSGCLS_MAIL_CHECK || msgId != 0) {
    return ERR_OK;
  }
  // Looked up outside the lock: a reload does not wait for it.
  const std::string route = routeOf_ ? routeOf_(sentOn) : std::string();
  const std::shared_ptr<checker::MailChecker> checker = Current(route);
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
