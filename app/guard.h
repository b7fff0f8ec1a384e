// Everything pop3guard runs, put together: the host, the plug-in loaded
// through the loader, its task, the traffic monitor, the mail checker, and
// one TCP front end (proxy) per route, each with its own listening
// address, upstream server and TLS settings.
//
// Reload puts new settings in place while sessions run: each route gets a
// new proxy that accepts on the same listening socket (one is bound for a
// new address, and one no route uses any more is closed), so new sessions
// use the new settings; the old proxies stop accepting and serve their
// open sessions to the end with the old ones, and are let go once those
// have ended (ReapRetired). Each route's mail checker is replaced for
// every check that starts after the reload, in the sessions that are open
// too. Settings the running host was built with (time-outs, sizes, the
// temporary folder, the plug-in: the restart-only column of the settings
// table) keep their values until the next start: the caller gives them
// back to a reload's options (KeepRestartOnly of app/settings.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bounds_options.h"
#include "app/checker_switch.h"
#include "app/control_protocol.h"
#include "app/intercept_options.h"
#include "app/listening_socket.h"
#include "app/proxy_protocol_options.h"
#include "app/service_metrics.h"
#include "app/upstream_retrier.h"
#include "checker/mail_checker.h"
#include "framework/host.h"
#include "framework/log_level.h"
#include "framework/plugin_loader.h"
#include "host/host_object.h"
#include "host/trace.h"
#include "monitor/traffic_monitor.h"
#include "net/tcp_proxy.h"

namespace app {

// One local port in front of one mail server.
struct GuardRoute {
  std::string name;      // for logs and metrics
  std::string listen;    // HOST:PORT (port 0: any free port)
  std::string upstream;  // HOST:PORT (unused when intercepting)
  net::UpstreamSecurity upstreamSecurity = net::UpstreamSecurity::kPlain;
  net::UpstreamTlsSettings upstreamTls;  // with TLS or STLS upstream
  // Both set: clients connect with implicit TLS (PEM files).
  std::string listenCertFile;
  std::string listenKeyFile;
  // Both set: plain clients are offered STLS, served with these (PEM).
  std::string clientTlsCertFile;
  std::string clientTlsKeyFile;
  // A PROXY protocol header from a load balancer opens every connection of
  // this route's listener (serve only).
  ProxyProtocolOptions proxyProtocol;
  // How this route's messages are checked (unset: GuardOptions::checker).
  // Routes with equal options share one checker.
  std::optional<checker::CheckerOptions> checker;
};

struct GuardOptions {
  std::vector<GuardRoute> routes;
  // Transparent interception (one route, no upstream): each connection goes
  // to its original destination, with these settings.
  bool intercept = false;
  InterceptSettings interceptSettings;
  // Interception only: how the original destination is found (tests pass
  // their own; empty: the kernel's records).
  net::InterceptPolicy::Lookup destinationLookup;
  // Name the route in its log lines and errors ("route NAME: ..."), with
  // settings named as in the file ("listen"); off for the one route of a
  // plain command line ("--listen").
  bool nameRoutes = false;
  // The checker of every route that sets none of its own, and of a check
  // whose route is not known.
  checker::CheckerOptions checker;
  BoundsOptions bounds;
  uint32_t traceLevel = host::kTraceError;
  // Empty: DefaultPluginPath().
  std::string pluginPath;
  // An upstream server that cannot be reached is tried again after this,
  // then after twice as long each time, up to upstreamRetryMax.
  std::chrono::milliseconds upstreamRetryFirst{1000};
  std::chrono::milliseconds upstreamRetryMax{60000};
};

// What one route's settings make before anything runs: its TLS contexts.
struct PreparedRoute {
  std::shared_ptr<const net::TlsContext> upstreamTls;  // with TLS or STLS upstream
  std::shared_ptr<const net::TlsContext> clientTls;    // with listen-tls
  std::shared_ptr<const net::TlsContext> clientStls;   // with client-tls-cert and -key
  // Its checker, shared with every route of equal checker options (null
  // when it could not be prepared).
  std::shared_ptr<checker::MailChecker> checker;
};

struct PreparedSettings {
  std::vector<PreparedRoute> routes;  // one per GuardOptions::routes, in order
  // GuardOptions::checker's checker.
  std::shared_ptr<checker::MailChecker> checker;
  // Every checker made, once each, the one above first. Prepared; their
  // observers not set yet.
  std::vector<std::shared_ptr<checker::MailChecker>> checkers;
  // --max-concurrent-checks, for the check gate once these settings apply.
  uint32_t maxConcurrentChecks = 0;
};

// One thing the settings name that cannot be used.
struct PrepareFailure {
  static constexpr size_t kGlobal = static_cast<size_t>(-1);
  size_t route = kGlobal;  // the index in GuardOptions::routes, or kGlobal
  std::string reason;      // one line, without the route's name
};

// Reads and loads what the settings name, as serve runs them: each route's
// TLS certificate, key and CA files, and the mail checkers (their options
// checked, their quarantines' folders made): one for GuardOptions::checker
// and one for each other set of checker options a route has. Guard::Start,
// Guard::Reload and check-config all prepare with it, so check-config
// refuses what serve refuses. Nothing is resolved or connected to. `host`
// must outlive the checkers; `clientProcessOf` and `originOf` (either may be
// empty) go to them. Each failure goes to *failures (a checker of a route's
// own options to each route that has them, GuardOptions::checker's as
// kGlobal); false when there was one.
bool PrepareSettings(framework::Host& host, const GuardOptions& options,
                     std::function<uint32_t(HostObject*)> clientProcessOf,
                     std::function<checker::MessageOrigin(HostObject*)> originOf,
                     PreparedSettings* out, std::vector<PrepareFailure>* failures);

// How a Stop with a time-out went.
enum class StopOutcome {
  kClean,   // every session ended by the stop procedure in time
  kCutOff,  // the time-out was reached: sessions were cut off, then it ended
  kStuck,   // sessions were cut off and still did not let go (a check in
            // progress): nothing was torn down; the caller must exit now
};

// The plug-in library next to the running program, or, when there is none,
// the installed one in ../lib/pop3guard/ from the program's folder.
std::string DefaultPluginPath();

// "plain", or "implicit TLS, certificate verified against the system's store".
std::string DescribeUpstreamSecurity(const GuardRoute& route);
// How the route's clients connect: "plain", "plain (STLS offered)",
// "implicit TLS".
std::string DescribeClientSecurity(const GuardRoute& route);

class Guard {
 public:
  // Takes (level, line), or the line alone (tests).
  using LogFunction = framework::LogWriter;
  using DecisionObserver = std::function<void(const checker::CheckDecision&)>;

  // `log` receives every log line (from any thread); `observer` (may be
  // empty) every decision of the checker, in the checking thread;
  // `metrics` (may be null; must outlive the guard) the counts.
  explicit Guard(LogFunction log, DecisionObserver observer = {},
                 ServiceMetrics* metrics = nullptr);
  // Stop().
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Binds every route's listening address ahead of Start, which then takes
  // these sockets over: a process that gives up root between the two still
  // listens on ports only root may bind. Optional; a failure answers its
  // code and one line in *error. REQUIRES: not started.
  HostError BindListeners(const GuardOptions& options, std::string* error);
  // Loads the plug-in, makes and runs its task, tries each route's upstream
  // server once and starts listening. A route whose server cannot be
  // connected to (refused, timed out) listens all the same: it is logged
  // as a warning, its clients are told at once that the server cannot be
  // reached, and the server is tried again in the background until it
  // answers. Any other failure answers its code and one line in *error,
  // and leaves nothing running.
  HostError Start(const GuardOptions& options, std::string* error);
  // The port the first route listens on, or the route named `route`'s
  // (0: none).
  uint16_t ListenPort() const;
  uint16_t ListenPort(const std::string& route) const;

  // Puts `options` in place (see above). Every new or changed route is
  // made ready first (addresses resolved, TLS files read, new addresses
  // bound), and the new checker prepared; when any of that fails, nothing
  // changes and *error says why. A new upstream is tried once; one that
  // cannot be reached is set up as at Start.
  // REQUIRES: started, not stopping; the restart-only settings (bounds,
  // pluginPath) as at Start.
  HostError Reload(const GuardOptions& options, std::string* error);
  // The bounds in force.
  BoundsOptions RunningBounds() const;
  // Lets go of the old proxies whose sessions have all ended; answers how
  // many still serve sessions.
  size_t ReapRetired();
  // The routes in force (up or down) and every open session, old
  // settings' too, for pop3guard status (guard_status.cpp). Any thread.
  ControlStatus Status() const;

  // Stops accepting, stops the task (its stop procedure ends the open
  // sessions and waits for them), then tears everything down. Idempotent.
  void Stop();
  // The same within `timeout`: sessions the stop has not ended by then are
  // cut off (their sockets shut down, so that blocked writes return).
  // REQUIRES: after kStuck the process exits without destroying the Guard.
  StopOutcome Stop(std::chrono::milliseconds timeout);

 private:
  // One route ready to run: its proxy made (not started) and its socket.
  struct RunningRoute {
    GuardRoute route;
    std::string listenKey;
    std::shared_ptr<ListeningSocket> listener;
    std::unique_ptr<net::TcpProxy> proxy;
    // Set while its upstream server cannot be reached; shared with the
    // proxies that serve the route and with the retrier. Null when
    // intercepting.
    std::shared_ptr<std::atomic<bool>> upstreamDown;
    // Why it could not be reached when it was tried last at a start or
    // reload (empty: it was reached, or not tried then).
    std::string downReason;
    // For the retrier.
    net::SocketAddress upstream;
    uint32_t connectTimeoutMs = 0;
    std::shared_ptr<net::ProxyCounters> counters;
  };

  // A route whose settings are checked, before anything is tried on the
  // network.
  struct PendingRoute {
    RunningRoute running;
    net::ProxyOptions proxy;
  };

  // Makes every route of `options` ready; `current` (may be empty) are
  // the routes running now, whose sockets are taken over and whose
  // unchanged upstreams are not tried again.
  HostError BuildRoutes(const GuardOptions& options, const PreparedSettings& prepared,
                        const std::vector<RunningRoute>& current, std::vector<RunningRoute>* out,
                        std::string* error);
  // The proxy settings of one route: addresses resolved, its prepared TLS
  // contexts taken.
  HostError ProxyOptionsOf(const GuardOptions& options, const GuardRoute& route,
                           const PreparedRoute& prepared, net::ProxyOptions* proxy,
                           std::string* error) const;
  // PrepareSettings on this guard's host; the first failure in *error.
  HostError Prepare(const GuardOptions& options, PreparedSettings* out, std::string* error);
  // Tries each upstream once that `current` does not already serve the same
  // way, and marks those that cannot be reached; the others keep the state
  // of the route that serves them now.
  void TryNewUpstreams(const GuardOptions& options, std::vector<PendingRoute>* pending,
                       const std::vector<RunningRoute>& current) const;
  // Hands the routes whose upstream is down to the retrier.
  void RetryDownUpstreams();
  // The steps of Start, in order; each leaves what it made for TearDown.
  HostError StartHost(const GuardOptions& options, std::string* error);
  HostError StartChecker(const GuardOptions& options, const PreparedSettings& prepared,
                         std::string* error);
  HostError StartTask(std::string* error);
  HostError StartRoutes(const GuardOptions& options, const PreparedSettings& prepared,
                        std::string* error);
  // Logs and counts the prepared checkers' decisions.
  void ObserveCheckers(const PreparedSettings& prepared);
  void Observe(checker::MailChecker* checker);
  // Puts the prepared checkers in place, each for its routes.
  void UseCheckers(const GuardOptions& options, const PreparedSettings& prepared);
  void LogRoutes(const std::vector<RunningRoute>& routes, const GuardOptions& options);
  void StopAcceptingAll();
  void TearDown();
  // Cuts off every open session (see Stop).
  void CutOffSessions(std::chrono::milliseconds timeout);

  const LogFunction log_;
  const DecisionObserver observer_;
  ServiceMetrics* const metrics_;
  // Built in this order, destroyed in reverse by TearDown.
  std::unique_ptr<framework::Host> host_;
  std::unique_ptr<framework::LoadedPlugin> plugin_;
  std::unique_ptr<monitor::TrafficMonitor> monitor_;
  std::unique_ptr<CheckerSwitch> checkers_;
  // The bound on checks running at once, over every checker a reload puts
  // in place; stopped at the cut-off, so that the checks still waiting
  // defer their messages.
  const std::shared_ptr<checker::CheckGate> checkGate_ = std::make_shared<checker::CheckGate>();
  HostObject* task_ = nullptr;  // owned, closed by TearDown
  // Made by Start; stopped first by TearDown.
  std::unique_ptr<UpstreamRetrier> retrier_;

  // The routes and proxies; changed by Start, Reload and TearDown.
  mutable std::mutex routesMutex_;
  std::vector<RunningRoute> routes_;
  // Proxies of earlier settings that still serve their sessions.
  std::vector<std::unique_ptr<net::TcpProxy>> retired_;
  GuardOptions running_;  // the settings in force
  // BindListeners' sockets by listen key, until Start takes them over (or
  // TearDown closes them).
  std::map<std::string, std::shared_ptr<ListeningSocket>> boundAhead_;
  // Connections of every proxy, for --max-sessions.
  const std::shared_ptr<std::atomic<size_t>> connections_;
};

}  // namespace app
