#include "app/guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "checker/scanner_process.h"
#include "framework/log_text.h"
#include "framework/temp_space.h"

namespace app {
namespace {

#ifndef POP3_PLUGIN_FILE_NAME
#define POP3_PLUGIN_FILE_NAME "libpop3protocoller.so"
#endif

// The position of the task method used for both starting and stopping; the argument,
// TASK_REQUEST_RUN or TASK_REQUEST_STOP, tells which is wanted.
constexpr uint32_t kSetStatePosition = 3;
// After cutting sessions off, how long the stop may still take before it
// is given up (a session in a mail check lets go only when the check ends).
constexpr std::chrono::seconds kCutOffGrace(5);
// Where an installed plug-in lies, from the folder above the program's.
constexpr char kInstalledPluginFolder[] = "lib/pop3guard/";

// stat follows symbolic links, so a link to a regular file counts, while a folder or a path stat
// cannot reach does not.
bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// "route NAME: " when routes are named, else "".
std::string Prefix(const GuardRoute& route, bool nameRoutes) {
  return nameRoutes ? "route " + route.name + ": " : std::string();
}

// A setting as the user wrote it: "--listen" on a plain command line,
// "listen" in the file.
std::string Setting(const char* name, bool nameRoutes) {
  return nameRoutes ? std::string(name) : "--" + std::string(name);
}

// The same upstream server, reached the same way.
bool SameUpstream(const GuardRoute& a, const GuardRoute& b) {
  // The address is compared as text, so another spelling of the same server counts as a new
  // upstream and is tried again.
  return a.upstream == b.upstream && a.upstreamSecurity == b.upstreamSecurity &&
         a.upstreamTls.caFile == b.upstreamTls.caFile &&
         a.upstreamTls.verify == b.upstreamTls.verify;
}

// The key a route's listening socket is known by: its address, and for
// port 0 (a port of its own for every route) the route's name too.
std::string ListenKey(const GuardRoute& route, const net::SocketAddress& listen) {
  const std::string address = listen.ToString();
  return listen.Port() == 0 ? "route " + route.name + " " + address : address;
}

}  // namespace

// Prefers the plug-in beside the running program. For /usr/bin/pop3guard the folder is
// "/usr/bin/"; the search for a slash starts at index 7 and finds the one at 4, so parent is
// "/usr/" and the second candidate lies in /usr/lib/pop3guard/. If neither file exists, the path
// beside the program is returned, and that is the one a load error names.
std::string DefaultPluginPath() {
  char path[4096];
  // readlink writes no terminating null, so the string is built from the length it returns.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return POP3_PLUGIN_FILE_NAME;
  }
  std::string program(path, static_cast<size_t>(length));
  const std::string folder = program.substr(0, program.rfind('/') + 1);
  const std::string beside = folder + POP3_PLUGIN_FILE_NAME;
  // "/usr/bin/" -> "/usr/".
  const size_t up = folder.size() >= 2 ? folder.rfind('/', folder.size() - 2) : std::string::npos;
  const std::string parent = up == std::string::npos ? folder : folder.substr(0, up + 1);
  const std::string installed = parent + kInstalledPluginFolder + POP3_PLUGIN_FILE_NAME;
  return IsFile(beside) || !IsFile(installed) ? beside : installed;
}

std::string DescribeUpstreamSecurity(const GuardRoute& route) {
  switch (route.upstreamSecurity) {
    case net::UpstreamSecurity::kPlain:
      return "plain";
    case net::UpstreamSecurity::kImplicitTls:
    case net::UpstreamSecurity::kStls:
      break;
  }
  std::string text =
      route.upstreamSecurity == net::UpstreamSecurity::kStls ? "STLS" : "implicit TLS";
  return text + (!route.upstreamTls.verify ? ", certificate NOT verified"
                 : route.upstreamTls.caFile.empty()
                     ? ", certificate verified against the system's store"
                     : ", certificate verified, also trusting " + route.upstreamTls.caFile);
}

std::string DescribeClientSecurity(const GuardRoute& route) {
  if (!route.listenCertFile.empty()) {
    return "implicit TLS";
  }
  return route.clientTlsCertFile.empty() ? "plain" : "plain (STLS offered)";
}

Guard::Guard(LogFunction log, DecisionObserver observer, ServiceMetrics* metrics)
    : log_(std::move(log)),
      observer_(std::move(observer)),
      metrics_(metrics),
      connections_(std::make_shared<std::atomic<size_t>>(0)) {
  if (metrics_ != nullptr) {
    metrics_->WatchChecks(checkGate_);
  }
}

Guard::~Guard() { Stop(); }

bool PrepareSettings(framework::Host& host, const GuardOptions& options,
                     std::function<uint32_t(HostObject*)> clientProcessOf,
                     std::function<checker::MessageOrigin(HostObject*)> originOf,
                     PreparedSettings* out, std::vector<PrepareFailure>* failures) {
  const size_t before = failures->size();
  out->routes.clear();
  for (size_t i = 0; i < options.routes.size(); ++i) {
    const GuardRoute& route = options.routes[i];
    PreparedRoute prepared;
    std::string error;
    if (route.upstreamSecurity != net::UpstreamSecurity::kPlain) {
      prepared.upstreamTls = net::TlsContext::ForUpstream(route.upstreamTls, &error);
      if (prepared.upstreamTls == nullptr) {
        failures->push_back({i, error});
      }
    }
    if (!route.listenCertFile.empty() || !route.listenKeyFile.empty()) {
      prepared.clientTls =
          net::TlsContext::ForClients(route.listenCertFile, route.listenKeyFile, &error);
      if (prepared.clientTls == nullptr) {
        failures->push_back({i, "bad " + Setting("listen-tls", options.nameRoutes) + ": " + error});
      }
    }
    if (!route.clientTlsCertFile.empty() || !route.clientTlsKeyFile.empty()) {
      prepared.clientStls =
          net::TlsContext::ForClients(route.clientTlsCertFile, route.clientTlsKeyFile, &error);
      if (prepared.clientStls == nullptr) {
        failures->push_back({i, "bad " + Setting("client-tls-cert", options.nameRoutes) + " or " +
                                    Setting("client-tls-key", options.nameRoutes) + ": " + error});
      }
    }
    out->routes.push_back(std::move(prepared));
  }
  out->maxConcurrentChecks = options.checker.maxConcurrentChecks;
  // One checker per distinct set of options, shared by the routes that
  // have it; a set that cannot be prepared is told for each of its routes.
  struct Made {
    checker::CheckerOptions options;
    std::shared_ptr<checker::MailChecker> checker;  // null: not prepared
    std::string error;
  };
  std::vector<Made> made;
  auto checkerFor = [&](const checker::CheckerOptions& wanted,
                        size_t route) -> std::shared_ptr<checker::MailChecker> {
    for (const Made& earlier : made) {
      if (earlier.options == wanted) {
        if (earlier.checker == nullptr && !(wanted == options.checker)) {
          failures->push_back({route, earlier.error});
        }
        return earlier.checker;
      }
    }
    checker::CheckerOptions checkerOptions = wanted;
    checkerOptions.clientProcessOf = clientProcessOf;
    checkerOptions.originOf = originOf;
    Made next{wanted, std::make_shared<checker::MailChecker>(host, std::move(checkerOptions)), ""};
    if (!next.checker->Prepare(&next.error)) {
      next.checker.reset();
      // Its reasons name the command line's option; the file names it without "--".
      if (options.nameRoutes && next.error.rfind("--", 0) == 0) {
        next.error.erase(0, 2);
      }
      failures->push_back({route, next.error});
    } else {
      out->checkers.push_back(next.checker);
    }
    made.push_back(next);
    return next.checker;
  };
  out->checkers.clear();
  out->checker = checkerFor(options.checker, PrepareFailure::kGlobal);
  for (size_t i = 0; i < options.routes.size(); ++i) {
    const GuardRoute& route = options.routes[i];
    out->routes[i].checker = checkerFor(route.checker.value_or(options.checker), i);
  }
  return failures->size() == before;
}

HostError Guard::Prepare(const GuardOptions& options, PreparedSettings* out, std::string* error) {
  // The client's process is looked up when the first check of its session
  // asks for it (the checker runs in that session's feeding thread).
  auto clientProcessOf = [monitor = monitor_.get()](HostObject* target) {
    return monitor->ClientProcessOf(target);
  };
  // The quarantine's record: the route and the user the session gave.
  // No message's UIDL is known here.
  auto originOf = [monitor = monitor_.get()](HostObject* target) {
    monitor::SessionOrigin origin = monitor->OriginOf(target);
    checker::MessageOrigin message{std::move(origin.route), std::move(origin.user), ""};
    message.session = origin.session;
    return message;
  };
  std::vector<PrepareFailure> failures;
  // Every checker's checks count against the one bound.
  GuardOptions gated = options;
  gated.checker.gate = checkGate_;
  for (GuardRoute& route : gated.routes) {
    if (route.checker.has_value()) {
      route.checker->gate = checkGate_;
    }
  }
  if (PrepareSettings(*host_, gated, clientProcessOf, originOf, out, &failures)) {
    return ERR_OK;
  }
  const PrepareFailure& first = failures.front();
  *error = first.route == PrepareFailure::kGlobal
               ? first.reason
               : Prefix(options.routes[first.route], options.nameRoutes) + first.reason;
  return ERR_BAD_PARAMETER;
}

HostError Guard::ProxyOptionsOf(const GuardOptions& options, const GuardRoute& route,
                                const PreparedRoute& prepared, net::ProxyOptions* proxy,
                                std::string* error) const {
  const bool named = options.nameRoutes;
  const std::string prefix = Prefix(route, named);
  if (HostFailed(net::ResolveAddress(route.listen, true, &proxy->listen, error))) {
    *error = prefix + "bad " + Setting("listen", named) + ": " + *error;
    return ERR_BAD_PARAMETER;
  }
  if (options.intercept) {
    net::InterceptOptions routes;
    routes.ports = options.interceptSettings.ports;
    routes.portsSetting = "--ports";
    routes.tlsPorts = options.interceptSettings.tlsPorts;
    routes.tlsPortsSetting = "--tls-ports";
    proxy->intercept = std::make_shared<net::InterceptPolicy>(routes, options.destinationLookup);
    proxy->requirePop3Greeting = options.interceptSettings.unrecognised == Unrecognised::kClose;
    proxy->requirePop3GreetingSetting = "--unrecognised close";
    if (route.upstreamSecurity == net::UpstreamSecurity::kImplicitTls) {
      *error = "intercept cannot speak implicit TLS to the original destination";
      return ERR_BAD_PARAMETER;
    }
  } else if (HostFailed(net::ResolveAddress(route.upstream, false, &proxy->upstream, error))) {
    *error = prefix + "bad " + Setting("upstream", named) + ": " + *error;
    return ERR_BAD_PARAMETER;
  }
  proxy->connectTimeoutMs = static_cast<uint32_t>(options.bounds.connectTimeout.count());
  proxy->connectTimeoutSetting = Setting("connect-timeout", named);
  proxy->handshakeTimeoutMs = static_cast<uint32_t>(options.bounds.handshakeTimeout.count());
  proxy->handshakeTimeoutSetting = Setting("handshake-timeout", named);
  proxy->proxyHeaderTimeoutMs = static_cast<uint32_t>(options.bounds.proxyHeaderTimeout.count());
  proxy->proxyHeaderTimeoutSetting = Setting("proxy-header-timeout", named);
  proxy->maxSessions = options.bounds.maxSessions;
  proxy->maxSessionsSetting = Setting("max-sessions", named);
  proxy->eventLoops = options.bounds.eventLoops;
  proxy->sharedConnections = connections_;
  if (route.proxyProtocol.enabled && options.intercept) {
    *error = "intercept takes no PROXY protocol header (each connection comes from its client)";
    return ERR_BAD_PARAMETER;
  }
  proxy->proxyProtocol = route.proxyProtocol.enabled;
  proxy->proxyProtocolFrom = route.proxyProtocol.from;
  proxy->proxyProtocolFromSetting = Setting("proxy-protocol-from", named);
  proxy->upstreamSecurity = route.upstreamSecurity;
  if (named) {
    proxy->name = route.name;
  }
  proxy->route = route.name;
  if (metrics_ != nullptr) {
    proxy->counters = metrics_->Route(route.name);
  }
  if (route.upstreamSecurity != net::UpstreamSecurity::kPlain) {
    std::string port;
    if (!options.intercept) {
      // Intercepted connections are checked against their destination's address.
      net::SplitHostPort(route.upstream, &proxy->upstreamName, &port, error);
    }
    proxy->upstreamTls = prepared.upstreamTls;
  }
  proxy->clientTls = prepared.clientTls;
  if (!options.intercept) {
    proxy->clientStls = prepared.clientStls;
  }
  return ERR_OK;
}

void Guard::TryNewUpstreams(const GuardOptions& options, std::vector<PendingRoute>* pending,
                            const std::vector<RunningRoute>& current) const {
  if (options.intercept) {
    return;  // an intercepted connection's upstream is its own
  }
  std::map<std::string, const RunningRoute*> currentByName;
  for (const RunningRoute& running : current) {
    currentByName[running.route.name] = &running;
  }
  for (PendingRoute& next : *pending) {
    const auto before = currentByName.find(next.running.route.name);
    if (before != currentByName.end() && SameUpstream(before->second->route, next.running.route) &&
        before->second->upstreamDown != nullptr) {
      // Still down or up as it is now; a retry under way goes on, and the
      // gauge stays as the retrier keeps it.
      next.running.upstreamDown = before->second->upstreamDown;
    } else {
      next.running.upstreamDown = std::make_shared<std::atomic<bool>>(false);
      const net::TcpProxy probe(monitor_.get(), next.proxy);
      std::string error;
      if (HostFailed(probe.CheckUpstream(&error))) {
        next.running.upstreamDown->store(true);
        next.running.downReason = error;
      }
      if (next.proxy.counters != nullptr) {
        next.proxy.counters->upstreamUp.store(next.running.downReason.empty() ? 1 : 0);
      }
    }
    next.proxy.upstreamDown = next.running.upstreamDown;
    next.running.upstream = next.proxy.upstream;
    next.running.connectTimeoutMs = next.proxy.connectTimeoutMs;
    next.running.counters = next.proxy.counters;
  }
}

void Guard::RetryDownUpstreams() {
  std::vector<UpstreamRetrier::Target> targets;
  for (const RunningRoute& running : routes_) {
    if (running.upstreamDown != nullptr && running.upstreamDown->load()) {
      targets.push_back({Prefix(running.route, running_.nameRoutes), running.upstream,
                         running.connectTimeoutMs, running.upstreamDown, running.counters});
    }
  }
  if (retrier_ != nullptr && !retrier_->Watch(std::move(targets))) {
    log_(framework::LogLevel::kError,
         "error: upstream servers that cannot be reached are not tried again: no thread for it");
  }
}

HostError Guard::BuildRoutes(const GuardOptions& options, const PreparedSettings& prepared,
                             const std::vector<RunningRoute>& current,
                             std::vector<RunningRoute>* out, std::string* error) {
  std::vector<PendingRoute> pending;
  std::map<std::string, std::string> keysTaken;  // listen key -> route
  // Addresses and TLS contexts, before anything is tried on the network.
  for (size_t i = 0; i < options.routes.size(); ++i) {
    const GuardRoute& route = options.routes[i];
    net::ProxyOptions proxy;
    const HostError rc = ProxyOptionsOf(options, route, prepared.routes[i], &proxy, error);
    if (HostFailed(rc)) {
      return rc;
    }
    const std::string address = proxy.listen.ToString();
    const std::string key = ListenKey(route, proxy.listen);
    const auto taken = keysTaken.find(key);
    if (taken != keysTaken.end()) {
      *error = Prefix(route, options.nameRoutes) + "listens on " + address + " as route " +
               taken->second + " does";
      return ERR_BAD_PARAMETER;
    }
    keysTaken[key] = route.name;
    PendingRoute next;
    next.running.route = route;
    next.running.listenKey = key;
    next.proxy = std::move(proxy);
    pending.push_back(std::move(next));
  }
  TryNewUpstreams(options, &pending, current);
  // Sockets last: the running ones and those bound ahead are taken over,
  // new addresses bound.
  std::map<std::string, std::shared_ptr<ListeningSocket>> sockets = boundAhead_;
  for (const RunningRoute& running : current) {
    sockets[running.listenKey] = running.listener;
  }
  out->clear();
  for (PendingRoute& next : pending) {
    RunningRoute& running = next.running;
    const auto socket = sockets.find(running.listenKey);
    if (socket != sockets.end()) {
      running.listener = socket->second;
    } else {
      running.listener = ListeningSocket::Open(next.proxy.listen, error);
      if (running.listener == nullptr) {
        *error = Prefix(running.route, options.nameRoutes) + *error;
        out->clear();
        return ERR_NOT_AVAILABLE;
      }
    }
    next.proxy.listenFd = running.listener->Fd();
    running.proxy = std::make_unique<net::TcpProxy>(monitor_.get(), std::move(next.proxy));
    out->push_back(std::move(running));
  }
  return ERR_OK;
}

BoundsOptions Guard::RunningBounds() const {
  std::lock_guard<std::mutex> lock(routesMutex_);
  return running_.bounds;
}

void Guard::UseCheckers(const GuardOptions& options, const PreparedSettings& prepared) {
  std::map<std::string, std::shared_ptr<checker::MailChecker>> byRoute;
  for (size_t i = 0; i < options.routes.size(); ++i) {
    byRoute[options.routes[i].name] = prepared.routes[i].checker;
  }
  checkers_->Use(prepared.checker, std::move(byRoute));
}

void Guard::ObserveCheckers(const PreparedSettings& prepared) {
  for (const std::shared_ptr<checker::MailChecker>& checker : prepared.checkers) {
    Observe(checker.get());
  }
}

void Guard::Observe(checker::MailChecker* checker) {
  checker->SetObserver(
      [log = log_, observer = observer_, metrics = metrics_](const checker::CheckDecision& d) {
        log(checker::DecisionLevel(d), checker::DescribeDecision(d));
        if (metrics != nullptr) {
          metrics->RecordDecision(d);
        }
        if (observer) {
          observer(d);
        }
      });
}

HostError Guard::BindListeners(const GuardOptions& options, std::string* error) {
  std::map<std::string, std::shared_ptr<ListeningSocket>> bound;
  for (const GuardRoute& route : options.routes) {
    const std::string prefix = Prefix(route, options.nameRoutes);
    net::SocketAddress address;
    if (HostFailed(net::ResolveAddress(route.listen, true, &address, error))) {
      *error = prefix + "bad " + Setting("listen", options.nameRoutes) + ": " + *error;
      return ERR_BAD_PARAMETER;
    }
    const std::string key = ListenKey(route, address);
    if (bound.count(key) != 0) {
      continue;  // Start names the clash
    }
    std::shared_ptr<ListeningSocket> socket = ListeningSocket::Open(address, error);
    if (socket == nullptr) {
      *error = prefix + *error;
      return ERR_NOT_AVAILABLE;
    }
    bound[key] = std::move(socket);
  }
  std::lock_guard<std::mutex> lock(routesMutex_);
  boundAhead_ = std::move(bound);
  return ERR_OK;
}

HostError Guard::Start(const GuardOptions& options, std::string* error) {
  if (host_ != nullptr) {
    *error = "already started";
    return ERR_UNEXPECTED;
  }
  if (options.routes.empty()) {
    *error = "no route to serve";
    return ERR_BAD_PARAMETER;
  }
  // Addresses are checked before the host is built (the proxies are made
  // once the monitor exists).
  for (const GuardRoute& route : options.routes) {
    const std::string prefix = Prefix(route, options.nameRoutes);
    net::SocketAddress address;
    if (HostFailed(net::ResolveAddress(route.listen, true, &address, error))) {
      *error = prefix + "bad " + Setting("listen", options.nameRoutes) + ": " + *error;
      return ERR_BAD_PARAMETER;
    }
    if (!options.intercept &&
        HostFailed(net::ResolveAddress(route.upstream, false, &address, error))) {
      *error = prefix + "bad " + Setting("upstream", options.nameRoutes) + ": " + *error;
      return ERR_BAD_PARAMETER;
    }
  }
  HostError rc = StartHost(options, error);
  PreparedSettings prepared;
  if (HostSucceeded(rc)) {
    rc = Prepare(options, &prepared, error);
  }
  if (HostSucceeded(rc)) {
    rc = StartChecker(options, prepared, error);
  }
  if (HostSucceeded(rc)) {
    rc = StartTask(error);
  }
  if (HostSucceeded(rc)) {
    rc = StartRoutes(options, prepared, error);
  }
  if (HostFailed(rc)) {
    TearDown();
    return rc;
  }
  {
    std::lock_guard<std::mutex> lock(routesMutex_);
    retrier_ = std::make_unique<UpstreamRetrier>(log_, options.upstreamRetryFirst,
                                                 options.upstreamRetryMax);
    RetryDownUpstreams();
  }
  if (metrics_ != nullptr) {
    std::vector<std::string> names;
    for (const GuardRoute& route : options.routes) {
      names.push_back(route.name);
    }
    metrics_->SetConfiguredRoutes(names);
    metrics_->SetSessionLimit(options.bounds.maxSessions);
  }
  LogRoutes(routes_, options);
  return ERR_OK;
}

HostError Guard::StartHost(const GuardOptions& options, std::string* error) {
  framework::HostOptions hostOptions;
  hostOptions.tempDirectory = options.bounds.tempDir;
  framework::TempSpaceLimits limits;
  limits.maxObjectSize = options.bounds.maxMessageSize;
  limits.maxObjectSizeSetting = Setting("max-message-size", options.nameRoutes);
  limits.maxTotal = options.bounds.maxTempSpace;
  limits.maxTotalSetting = Setting("max-temp-space", options.nameRoutes);
  limits.tempDirSetting = Setting("temp-dir", options.nameRoutes);
  host_ = std::make_unique<framework::Host>(hostOptions, limits);
  framework::TraceSink& trace = host_->Trace();
  trace.SetKeepLines(false);
  trace.SetMaxLevel(options.traceLevel);
  // Always written: a reload may raise the level from 0.
  trace.SetWriter([log = log_](const framework::TraceLine& line) {
    // The plug-in's errors say why it ended a session, and are written by
    // default; its lifecycle and chunk lines are debug lines.
    log(line.level <= host::kTraceError ? framework::LogLevel::kInfo : framework::LogLevel::kDebug,
        "trace " + std::to_string(line.level) + ": " + line.text);
  });

  const std::string pluginPath =
      options.pluginPath.empty() ? DefaultPluginPath() : options.pluginPath;
  std::string reason;
  plugin_ = framework::PluginLoader::Load(pluginPath, *host_, &reason);
  if (plugin_ == nullptr) {
    *error = "cannot load the plug-in " + pluginPath + ": " + reason;
    return ERR_NOT_AVAILABLE;
  }

  monitor::MonitorOptions monitorOptions;
  // serve: every connection is POP3. intercept: as --unrecognised says.
  monitorOptions.relayUnclaimed =
      options.intercept && options.interceptSettings.unrecognised == Unrecognised::kRelay;
  // Relayed only while the plug-in looks at it: with its task not running,
  // POP3 would pass unchecked.
  monitorOptions.relayOnlyExamined = true;
  monitorOptions.serverReplyTimeout = options.bounds.serverReplyTimeout;
  monitorOptions.serverReplyTimeoutSetting = Setting("server-reply-timeout", options.nameRoutes);
  monitorOptions.idleTimeout = options.bounds.idleTimeout;
  monitorOptions.idleTimeoutSetting = Setting("idle-timeout", options.nameRoutes);
  monitor_ = std::make_unique<monitor::TrafficMonitor>(*host_, log_, monitorOptions);
  return ERR_OK;
}

HostError Guard::StartChecker(const GuardOptions& options, const PreparedSettings& prepared,
                              std::string* error) {
  ObserveCheckers(prepared);
  // Each request goes to its route's checker.
  checkers_ = std::make_unique<CheckerSwitch>(
      *host_,
      [monitor = monitor_.get()](HostObject* target) { return monitor->OriginOf(target).route; });
  checkers_->WatchChecks([monitor = monitor_.get()](HostObject* target, bool begins) {
    if (const std::shared_ptr<monitor::MonitorSession> session = monitor->SessionOf(target)) {
      begins ? session->CheckBegan() : session->CheckEnded();
    }
  });
  checkGate_->Start();
  checkGate_->SetLimit(prepared.maxConcurrentChecks);
  UseCheckers(options, prepared);
  const HostError rc = checkers_->Attach(monitor_->TargetParent());
  if (HostFailed(rc)) {
    *error = "the mail checker could not be attached: " + framework::TraceSink::ErrorName(rc);
  }
  return rc;
}

// A result code of success without a task counts as ERR_NOT_AVAILABLE, so Start does not go on
// with a null task_. If the request to run fails, task_ stays set and Start's TearDown closes it.
HostError Guard::StartTask(std::string* error) {
  HostError rc = host_->CreateTask(IID_TASK, PID_POP3_PROTOCOLLER, &task_);
  if (HostFailed(rc) || task_ == nullptr) {
    task_ = nullptr;
    *error = "the plug-in's task could not be made: " + framework::TraceSink::ErrorName(rc);
    return HostFailed(rc) ? rc : ERR_NOT_AVAILABLE;
  }
  rc = host_->CallTaskMethod(task_, kSetStatePosition, TASK_REQUEST_RUN);
  if (HostFailed(rc)) {
    *error = "the plug-in's task did not start: " + framework::TraceSink::ErrorName(rc);
  }
  return rc;
}

HostError Guard::StartRoutes(const GuardOptions& options, const PreparedSettings& prepared,
                             std::string* error) {
  std::vector<RunningRoute> routes;
  HostError rc = BuildRoutes(options, prepared, {}, &routes, error);
  if (HostFailed(rc)) {
    return rc;
  }
  for (RunningRoute& running : routes) {
    rc = running.proxy->Start(error);
    if (HostFailed(rc)) {
      *error = Prefix(running.route, options.nameRoutes) + *error;
      routes.clear();  // stops the proxies started, before their sockets close
      return rc;
    }
  }
  std::lock_guard<std::mutex> lock(routesMutex_);
  routes_ = std::move(routes);
  running_ = options;
  // A socket bound ahead that no route took (none should be left) closes.
  boundAhead_.clear();
  return ERR_OK;
}

void Guard::LogRoutes(const std::vector<RunningRoute>& routes, const GuardOptions& options) {
  const bool nameRoutes = options.nameRoutes;
  for (const RunningRoute& running : routes) {
    const GuardRoute& route = running.route;
    const std::string listening = Prefix(route, nameRoutes) + "listening on " + route.listen +
                                  " (port " + std::to_string(running.listener->Port()) + ")";
    if (options.intercept) {
      const InterceptSettings& intercept = options.interceptSettings;
      log_(listening + " for redirected connections to " + DescribePorts(intercept.ports) +
           ", each to its original destination (" + DescribeUpstreamSecurity(route) +
           "); unrecognised: " +
           (intercept.unrecognised == Unrecognised::kClose ? "close" : "relay") +
           "; port 995 (implicit TLS): " +
           (intercept.tlsPorts == net::TlsPortsPolicy::kRelay ? "relayed unchecked" : "refused"));
    } else {
      log_(listening + " for " + DescribeClientSecurity(route) + " clients, upstream " +
           route.upstream + " (" + DescribeUpstreamSecurity(route) + ")");
    }
    if (!running.downReason.empty()) {
      log_(framework::LogLevel::kWarning,
           "warning: " + Prefix(route, nameRoutes) + running.downReason +
               "; its clients are told so at once while it is tried again in the background");
    }
    if (route.proxyProtocol.enabled) {
      log_(Prefix(route, nameRoutes) +
           "every connection must begin with a PROXY protocol header (v1 or v2), taken from " +
           route.proxyProtocol.from.ToString() + " only (" +
           Setting("proxy-protocol-from", nameRoutes) + ")");
    }
    if (!route.upstreamTls.verify && route.upstreamSecurity != net::UpstreamSecurity::kPlain) {
      log_(framework::LogLevel::kWarning, "warning: " + Prefix(route, nameRoutes) +
                                              Setting("insecure-upstream", nameRoutes) +
                                              ": the upstream server's certificate is not checked");
    }
  }
}

HostError Guard::Reload(const GuardOptions& options, std::string* error) {
  if (host_ == nullptr || task_ == nullptr) {
    *error = "not started";
    return ERR_UNEXPECTED;
  }
  if (options.routes.empty()) {
    *error = "no route to serve";
    return ERR_BAD_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(routesMutex_);
  PreparedSettings prepared;
  HostError rc = Prepare(options, &prepared, error);
  if (HostFailed(rc)) {
    return rc;
  }
  std::vector<RunningRoute> routes;
  rc = BuildRoutes(options, prepared, routes_, &routes, error);
  if (HostFailed(rc)) {
    return rc;
  }
  ObserveCheckers(prepared);

  // From here on nothing fails: the old proxies stop accepting (before the
  // new ones accept on the same sockets) and serve their sessions to the end.
  for (RunningRoute& old : routes_) {
    old.proxy->ReleaseListener();
    retired_.push_back(std::move(old.proxy));
  }
  checkGate_->SetLimit(prepared.maxConcurrentChecks);
  UseCheckers(options, prepared);
  host_->Trace().SetMaxLevel(options.traceLevel);
  for (RunningRoute& running : routes) {
    rc = running.proxy->Start(error);
    if (HostFailed(rc)) {
      // Only thread creation can fail here: the route stays down.
      log_(framework::LogLevel::kError, "error: " + Prefix(running.route, options.nameRoutes) +
                                            "cannot accept clients: " + *error);
    }
  }
  // Sockets no route uses any more close with the old routes.
  routes_ = std::move(routes);
  running_ = options;
  RetryDownUpstreams();
  if (metrics_ != nullptr) {
    std::vector<std::string> names;
    for (const GuardRoute& route : options.routes) {
      names.push_back(route.name);
    }
    metrics_->SetConfiguredRoutes(names);
    metrics_->SetSessionLimit(options.bounds.maxSessions);
  }
  LogRoutes(routes_, options);
  return ERR_OK;
}

// Moves proxies without connections out under the lock and destroys them after it is released, so
// that joining their threads holds up no one who needs routesMutex_. With three retired proxies of
// which two are idle, it drops those two and answers 1. Before shutdown nothing else removes
// retired proxies, so it needs to be called from time to time.
size_t Guard::ReapRetired() {
  std::vector<std::unique_ptr<net::TcpProxy>> done;
  size_t draining = 0;
  {
    std::lock_guard<std::mutex> lock(routesMutex_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->ActiveConnections() == 0) {
        done.push_back(std::move(*it));
        // erase answers the element after the removed one, so just the other branch moves on by
        // itself.
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
    draining = retired_.size();
  }
  // Joins the threads of sessions that have ended.
  done.clear();
  return draining;
}

// Answers for the first route in configured order, and 0 while there are no routes, as before
// Start and after TearDown.
uint16_t Guard::ListenPort() const {
  std::lock_guard<std::mutex> lock(routesMutex_);
  return routes_.empty() ? 0 : routes_.front().listener->Port();
}

uint16_t Guard::ListenPort(const std::string& route) const {
  std::lock_guard<std::mutex> lock(routesMutex_);
  for (const RunningRoute& running : routes_) {
    if (running.route.name == route) {
      return running.listener->Port();
    }
  }
  return 0;
}

// The first step of both forms of Stop: new sessions must not keep joining those that the task's
// stop waits for. Retired proxies are told as well, while sessions already open go on.
void Guard::StopAcceptingAll() {
  std::lock_guard<std::mutex> lock(routesMutex_);
  for (RunningRoute& running : routes_) {
    running.proxy->StopAccepting();
  }
  for (const std::unique_ptr<net::TcpProxy>& proxy : retired_) {
    proxy->StopAccepting();
  }
  // New clients are refused at once rather than left in the backlogs while
  // the open sessions end.
  for (RunningRoute& running : routes_) {
    running.listener->StopListening();
  }
}

// Waits without a time limit, since the request to the task returns once its sessions have ended.
// After a completed stop host_ is null and a further call does nothing, so the destructor can
// always call it.
void Guard::Stop() {
  if (host_ == nullptr) {
    return;
  }
  StopAcceptingAll();
  if (task_ != nullptr) {
    // The stop procedure: the monitor pseudo-stops every session of the
    // task from another thread while the task waits for them.
    host_->CallTaskMethod(task_, kSetStatePosition, TASK_REQUEST_STOP);
  }
  TearDown();
}

StopOutcome Guard::Stop(std::chrono::milliseconds timeout) {
  if (host_ == nullptr) {
    return StopOutcome::kClean;
  }
  StopAcceptingAll();
  if (task_ == nullptr) {
    TearDown();
    return StopOutcome::kClean;
  }
  // The task's stop waits for its sessions; it runs on a thread of its own
  // so that this one can keep the time. Shared with it, since after kStuck
  // it outlives this call.
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto progress = std::make_shared<Progress>();
  std::thread stopper([progress, host = host_.get(), task = task_] {
    host->CallTaskMethod(task, kSetStatePosition, TASK_REQUEST_STOP);
    {
      std::lock_guard<std::mutex> lock(progress->mutex);
      progress->done = true;
    }
    progress->changed.notify_all();
  });
  auto waitDone = [&progress](std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(progress->mutex);
    return progress->changed.wait_for(lock, wait, [&progress] { return progress->done; });
  };
  StopOutcome outcome = StopOutcome::kClean;
  if (!waitDone(timeout)) {
    outcome = StopOutcome::kCutOff;
    CutOffSessions(timeout);
    if (!waitDone(kCutOffGrace)) {
      log_(framework::LogLevel::kWarning,
           "stop: sessions still busy " + std::to_string(kCutOffGrace.count()) +
               " s after they were cut off; exiting without waiting for them");
      stopper.detach();
      return StopOutcome::kStuck;
    }
  }
  stopper.join();
  TearDown();
  return outcome;
}

void Guard::CutOffSessions(std::chrono::milliseconds timeout) {
  const std::vector<std::shared_ptr<monitor::MonitorSession>> sessions = monitor_->Sessions();
  log_(framework::LogLevel::kWarning,
       "stop: " + std::to_string(sessions.size()) + " sessions still open after " +
           framework::DescribeDuration(timeout) + " (" +
           Setting("stop-timeout", running_.nameRoutes) + "); cutting them off");
  for (const std::shared_ptr<monitor::MonitorSession>& session : sessions) {
    session->Abort(
        "cut off at the stop time-out (" + Setting("stop-timeout", running_.nameRoutes) + ")",
        framework::LogLevel::kWarning);
  }
  // A check still waiting for its turn would hold its session up to the
  // end of the checks before it: it ends now, its message deferred.
  checkGate_->Stop();
  // A session in a check lets go only when its scan ends: a hung scanner
  // would hold the stop up to the scanner time-out. Its message is
  // deferred.
  if (const size_t killed = checker::ScannerProcess::EndAll(); killed > 0) {
    log_("stop: killed " + std::to_string(killed) + (killed == 1 ? " scanner" : " scanners") +
         " still running; their messages are deferred");
  }
}

void Guard::TearDown() {
  // No session may be left waiting for a check's turn while its proxy is
  // stopped below.
  checkGate_->Stop();
  if (retrier_ != nullptr) {
    retrier_->Stop();  // before the routes whose flags it clears go
  }
  std::vector<RunningRoute> routes;
  std::vector<std::unique_ptr<net::TcpProxy>> retired;
  {
    std::lock_guard<std::mutex> lock(routesMutex_);
    routes.swap(routes_);
    retired.swap(retired_);
    boundAhead_.clear();
  }
  for (RunningRoute& running : routes) {
    running.proxy->Stop();
  }
  for (const std::unique_ptr<net::TcpProxy>& proxy : retired) {
    proxy->Stop();
  }
  if (monitor_ != nullptr) {
    // Sessions still open (none after a stop) end while the task lives.
    for (const std::shared_ptr<monitor::MonitorSession>& session : monitor_->Sessions()) {
      session->Close("pop3guard is shutting down");
    }
  }
  // The proxies go before their sockets.
  for (RunningRoute& running : routes) {
    running.proxy.reset();
  }
  routes.clear();
  retired.clear();
  if (task_ != nullptr) {
    host::CloseObject(task_);
    task_ = nullptr;
  }
  retrier_.reset();
  monitor_.reset();
  checkers_.reset();
  if (plugin_ != nullptr) {
    // pop3guard tears down only to exit: a plug-in thread that a cut-off
    // session left returning must not find the library's code unmapped.
    plugin_->KeepMappedAfterUnload();
  }
  plugin_.reset();
  host_.reset();
}

}  // namespace app
