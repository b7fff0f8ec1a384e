// The service manager's readiness protocol, spoken without its library:
// one datagram per notification ("READY=1", "RELOADING=1", "STOPPING=1",
// "STATUS=...") to the AF_UNIX socket named by $NOTIFY_SOCKET (a path, or
// "@name" for an abstract socket). Without that variable nothing is sent.
#pragma once

#include <string>

namespace app {

class SystemdNotifier {
 public:
  // The socket named by $NOTIFY_SOCKET. The variable is taken out of the
  // environment, so that the scanner processes pop3guard starts do not
  // inherit it. REQUIRES: called before other threads run (it changes the
  // environment).
  static SystemdNotifier FromEnvironment();

  // `address` as in $NOTIFY_SOCKET; empty: notifications go nowhere.
  explicit SystemdNotifier(std::string address = {}) : address_(std::move(address)) {}

  bool Enabled() const { return !address_.empty(); }
  const std::string& Address() const { return address_; }

  // Sends `state` (lines of NAME=VALUE). True when sent, or when there is
  // nowhere to send it; false with a reason otherwise.
  bool Notify(const std::string& state, std::string* error) const;

  // "RELOADING=1" with MONOTONIC_USEC, which the service manager wants
  // with it.
  static std::string ReloadingState();

 private:
  std::string address_;
};

}  // namespace app
