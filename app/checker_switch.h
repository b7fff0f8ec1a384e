// The one receiver of the mail-check requests, handing each to the mail
// checker in use at that moment: a reload puts a new checker in place
// without a moment in which no checker, or two, would answer. A check in
// progress finishes with the checker it started with, which lives until
// its last check is done.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "checker/check_receiver.h"
#include "checker/mail_checker.h"
#include "host/host_object.h"

namespace framework {
class Host;
}

namespace app {

class CheckerSwitch {
 public:
  // `host` must outlive the switch.
  explicit CheckerSwitch(framework::Host& host);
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

  // Every check that starts from now on goes to `checker`.
  // REQUIRES: checker is not null.
  void Use(std::shared_ptr<checker::MailChecker> checker);
  std::shared_ptr<checker::MailChecker> Current() const;

 private:
  HostError OnMessage(uint32_t msgClass, uint32_t msgId, HostObject* sentOn, HostObject* io);

  mutable std::mutex mutex_;
  std::shared_ptr<checker::MailChecker> current_;  // guarded by mutex_
  CheckWatcher watcher_;                           // set before Attach
  // Last: its handler uses the members above.
  checker::CheckReceiver receiver_;
};

}  // namespace app
