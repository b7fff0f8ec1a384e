// The one receiver of the mail-check requests, handing each to the mail
// checker in use at that moment for the request's route: a reload puts new
// checkers in place without a moment in which no checker, or two, would
// answer. A check in progress finishes with the checker it started with,
// which lives until its last check is done.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "checker/check_receiver.h"
#include "checker/mail_checker.h"
#include "host/host_object.h"

namespace framework {
class Host;
}

namespace app {

class CheckerSwitch {
 public:
  // Names the route a request was sent on (empty when it is not known).
  using RouteOf = std::function<std::string(HostObject* sentOn)>;

  // `host` must outlive the switch; `routeOf` (may be empty: every request
  // goes to the default checker) is asked in the checking thread.
  explicit CheckerSwitch(framework::Host& host, RouteOf routeOf = {});
  // Detaches.
  ~CheckerSwitch();
  CheckerSwitch(const CheckerSwitch&) = delete;
  CheckerSwitch& operator=(const CheckerSwitch&) = delete;

  // Told, in the checking thread, when a check of a request sent on
  // `sentOn` begins (true) and when it has ended (false): the listing of
  // live sessions shows the sessions whose check runs.
  // REQUIRES: before Attach.
  using CheckWatcher = std::function<void(HostObject* sentOn, bool begins)>;
  void WatchChecks(CheckWatcher watcher) { watcher_ = std::move(watcher); }

  // Starts answering the requests sent on `source` or below it.
  HostError Attach(HostObject* source);
  // Stops answering; waits for the checks in progress.
  void Detach();

  // Every check that starts from now on goes to the checker of its route in
  // `byRoute`, or to `fallback` for a route not named there (one no longer
  // configured, whose sessions still end, or none known). The same checker
  // may serve several routes.
  // REQUIRES: fallback and every checker of byRoute are not null.
  void Use(std::shared_ptr<checker::MailChecker> fallback,
           std::map<std::string, std::shared_ptr<checker::MailChecker>> byRoute = {});
  // The checker a check on `route` would get now.
  std::shared_ptr<checker::MailChecker> Current(const std::string& route = {}) const;

 private:
  HostError OnMessage(uint32_t msgClass, uint32_t msgId, HostObject* sentOn, HostObject* io);

  const RouteOf routeOf_;
  mutable std::mutex mutex_;
  std::shared_ptr<checker::MailChecker> fallback_;                        // guarded by mutex_
  std::map<std::string, std::shared_ptr<checker::MailChecker>> byRoute_;  // guarded by mutex_
  CheckWatcher watcher_;                                                  // set before Attach
  // Last: its handler uses the members above.
  checker::CheckReceiver receiver_;
};

}  // namespace app
