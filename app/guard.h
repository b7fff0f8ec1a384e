// Everything pop3guard runs, put together: the host, the plug-in loaded
// through the loader, its task, the traffic monitor with its TCP front end
// and the mail checker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/bounds_options.h"
#include "app/intercept_options.h"
#include "app/proxy_protocol_options.h"
#include "checker/mail_checker.h"
#include "framework/host.h"
#include "framework/plugin_loader.h"
#include "host/host_object.h"
#include "monitor/tcp_proxy.h"
#include "monitor/traffic_monitor.h"

namespace app {

struct GuardOptions {
  std::string listen;    // HOST:PORT (port 0: any free port)
  std::string upstream;  // HOST:PORT (unused when intercepting)
  // Transparent interception: each connection goes to its original
  // destination, with these settings.
  bool intercept = false;
  InterceptSettings interceptSettings;
  // Interception only: how the original destination is found (tests pass
  // their own; empty: the kernel's records).
  monitor::InterceptPolicy::Lookup destinationLookup;
  monitor::UpstreamSecurity upstreamSecurity = monitor::UpstreamSecurity::kPlain;
  monitor::UpstreamTlsSettings upstreamTls;  // with TLS or STLS upstream
  // Both set: clients connect with implicit TLS (PEM files).
  std::string listenCertFile;
  std::string listenKeyFile;
  checker::CheckerOptions checker;
  BoundsOptions bounds;
  // For the listener: a PROXY protocol header opens every connection. (One
  // listener today; a listener of its own per route would take its own.)
  ProxyProtocolOptions proxyProtocol;
  uint32_t traceLevel = 300;
  // Empty: DefaultPluginPath().
  std::string pluginPath;
};

// How a Stop with a time-out went.
enum class StopOutcome {
  kClean,   // every session ended by the stop procedure in time
  kCutOff,  // the time-out was reached: sessions were cut off, then it ended
  kStuck,   // sessions were cut off and still did not let go (a check in
            // progress): nothing was torn down; the caller must exit now
};

// The plug-in library next to the running program.
std::string DefaultPluginPath();

class Guard {
 public:
  using LogFunction = std::function<void(const std::string&)>;
  using DecisionObserver = std::function<void(const checker::CheckDecision&)>;

  // `log` receives every log line (from any thread); `observer` (may be
  // empty) every decision of the checker, in the checking thread.
  Guard(LogFunction log, DecisionObserver observer = {});
  // Stop().
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Loads the plug-in, makes and runs its task, tries the upstream server
  // once and starts listening. A failure answers its code and one line in
  // *error, and leaves nothing running.
  HostError Start(const GuardOptions& options, std::string* error);
  uint16_t ListenPort() const;

  // Stops accepting, stops the task (its stop procedure ends the open
  // sessions and waits for them), then tears everything down. Idempotent.
  void Stop();
  // The same within `timeout`: sessions the stop has not ended by then are
  // cut off (their sockets shut down, so that blocked writes return).
  // REQUIRES: after kStuck the process exits without destroying the Guard.
  StopOutcome Stop(std::chrono::milliseconds timeout);

 private:
  void TearDown();
  // Cuts off every open session (see Stop).
  void CutOffSessions(std::chrono::milliseconds timeout);

  const LogFunction log_;
  const DecisionObserver observer_;
  // Built in this order, destroyed in reverse by TearDown.
  std::unique_ptr<framework::Host> host_;
  std::unique_ptr<framework::LoadedPlugin> plugin_;
  std::unique_ptr<monitor::TrafficMonitor> monitor_;
  std::unique_ptr<checker::MailChecker> checker_;
  HostObject* task_ = nullptr;  // owned, closed by TearDown
  std::unique_ptr<monitor::TcpProxy> proxy_;
};

}  // namespace app
