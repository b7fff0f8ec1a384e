#include "app/guard.h"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace app {
namespace {

#ifndef POP3_PLUGIN_FILE_NAME
#define POP3_PLUGIN_FILE_NAME "libpop3protocoller.so"
#endif

constexpr uint32_t kSetStatePosition = 3;
// After cutting sessions off, how long the stop may still take before it
// is given up (a session in a mail check lets go only when the check ends).
constexpr std::chrono::seconds kCutOffGrace(5);

}  // namespace

std::string DefaultPluginPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return POP3_PLUGIN_FILE_NAME;
  }
  std::string program(path, static_cast<size_t>(length));
  const size_t slash = program.rfind('/');
  return program.substr(0, slash + 1) + POP3_PLUGIN_FILE_NAME;
}

Guard::Guard(LogFunction log, DecisionObserver observer)
    : log_(std::move(log)), observer_(std::move(observer)) {}

Guard::~Guard() { Stop(); }

HostError Guard::Start(const GuardOptions& options, std::string* error) {
  if (host_ != nullptr) {
    *error = "already started";
    return ERR_UNEXPECTED;
  }
  monitor::ProxyOptions proxyOptions;
  if (HostFailed(monitor::ResolveAddress(options.listen, true, &proxyOptions.listen, error))) {
    *error = "bad --listen: " + *error;
    return ERR_BAD_PARAMETER;
  }
  if (options.intercept) {
    monitor::InterceptOptions routes;
    routes.ports = options.interceptSettings.ports;
    routes.portsSetting = "--ports";
    routes.tlsPorts = options.interceptSettings.tlsPorts;
    routes.tlsPortsSetting = "--tls-ports";
    proxyOptions.intercept =
        std::make_shared<monitor::InterceptPolicy>(routes, options.destinationLookup);
    proxyOptions.requirePop3Greeting =
        options.interceptSettings.unrecognised == Unrecognised::kClose;
    proxyOptions.requirePop3GreetingSetting = "--unrecognised close";
  } else if (HostFailed(
                 monitor::ResolveAddress(options.upstream, false, &proxyOptions.upstream, error))) {
    *error = "bad --upstream: " + *error;
    return ERR_BAD_PARAMETER;
  }
  proxyOptions.maxSessions = options.bounds.maxSessions;
  proxyOptions.maxSessionsSetting = "--max-sessions";
  proxyOptions.proxyProtocol = options.proxyProtocol.enabled;
  proxyOptions.proxyProtocolFrom = options.proxyProtocol.from;
  proxyOptions.upstreamSecurity = options.upstreamSecurity;
  if (options.intercept && options.upstreamSecurity == monitor::UpstreamSecurity::kImplicitTls) {
    *error = "intercept cannot speak implicit TLS to the original destination";
    return ERR_BAD_PARAMETER;
  }
  if (options.upstreamSecurity != monitor::UpstreamSecurity::kPlain) {
    std::string port;
    if (!options.intercept) {
      // Intercepted connections are checked against their destination's address.
      monitor::SplitHostPort(options.upstream, &proxyOptions.upstreamName, &port, error);
    }
    proxyOptions.upstreamTls = monitor::TlsContext::ForUpstream(options.upstreamTls, error);
    if (proxyOptions.upstreamTls == nullptr) {
      return ERR_BAD_PARAMETER;
    }
  }
  if (!options.listenCertFile.empty() || !options.listenKeyFile.empty()) {
    proxyOptions.clientTls =
        monitor::TlsContext::ForClients(options.listenCertFile, options.listenKeyFile, error);
    if (proxyOptions.clientTls == nullptr) {
      *error = "bad --listen-tls: " + *error;
      return ERR_BAD_PARAMETER;
    }
  }

  framework::HostOptions hostOptions;
  hostOptions.tempDirectory = options.bounds.tempDir;
  framework::TempSpaceLimits limits;
  limits.maxObjectSize = options.bounds.maxMessageSize;
  limits.maxObjectSizeSetting = "--max-message-size";
  limits.maxTotal = options.bounds.maxTempSpace;
  limits.maxTotalSetting = "--max-temp-space";
  host_ = std::make_unique<framework::Host>(hostOptions, limits);
  framework::TraceSink& trace = host_->Trace();
  trace.SetKeepLines(false);
  trace.SetMaxLevel(options.traceLevel);
  if (options.traceLevel > 0) {
    trace.SetWriter([log = log_](const framework::TraceLine& line) {
      log("trace " + std::to_string(line.level) + ": " + line.text);
    });
  }

  const std::string pluginPath =
      options.pluginPath.empty() ? DefaultPluginPath() : options.pluginPath;
  std::string reason;
  plugin_ = framework::PluginLoader::Load(pluginPath, *host_, &reason);
  if (plugin_ == nullptr) {
    *error = "cannot load the plug-in " + pluginPath + ": " + reason;
    TearDown();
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
  monitorOptions.serverReplyTimeoutSetting = "--server-reply-timeout";
  monitorOptions.idleTimeout = options.bounds.idleTimeout;
  monitorOptions.idleTimeoutSetting = "--idle-timeout";
  monitor_ = std::make_unique<monitor::TrafficMonitor>(*host_, log_, monitorOptions);
  checker::CheckerOptions checkerOptions = options.checker;
  // The client's process is looked up when the first check of its session
  // asks for it (the checker runs in that session's feeding thread).
  checkerOptions.clientProcessOf = [monitor = monitor_.get()](HostObject* target) {
    return monitor->ClientProcessOf(target);
  };
  checker_ = std::make_unique<checker::MailChecker>(*host_, checkerOptions);
  if (!checker_->Prepare(error)) {
    TearDown();
    return ERR_BAD_PARAMETER;
  }
  checker_->SetObserver([log = log_, observer = observer_](const checker::CheckDecision& d) {
    log(checker::DescribeDecision(d));
    if (observer) {
      observer(d);
    }
  });
  HostError rc = checker_->Attach(monitor_->TargetParent());
  if (HostFailed(rc)) {
    *error = "the mail checker could not be attached: " + framework::TraceSink::ErrorName(rc);
    TearDown();
    return rc;
  }

  rc = host_->CreateTask(IID_TASK, PID_POP3_PROTOCOLLER, &task_);
  if (HostFailed(rc) || task_ == nullptr) {
    task_ = nullptr;
    *error = "the plug-in's task could not be made: " + framework::TraceSink::ErrorName(rc);
    TearDown();
    return HostFailed(rc) ? rc : ERR_NOT_AVAILABLE;
  }
  rc = host_->CallTaskMethod(task_, kSetStatePosition, TASK_REQUEST_RUN);
  if (HostFailed(rc)) {
    *error = "the plug-in's task did not start: " + framework::TraceSink::ErrorName(rc);
    TearDown();
    return rc;
  }

  proxy_ = std::make_unique<monitor::TcpProxy>(monitor_.get(), proxyOptions);
  rc = options.intercept ? ERR_OK : proxy_->CheckUpstream(error);
  if (HostFailed(rc)) {
    TearDown();
    return rc;
  }
  rc = proxy_->Start(error);
  if (HostFailed(rc)) {
    TearDown();
    return rc;
  }
  return ERR_OK;
}

uint16_t Guard::ListenPort() const { return proxy_ != nullptr ? proxy_->ListenPort() : 0; }

void Guard::Stop() {
  if (host_ == nullptr) {
    return;
  }
  if (proxy_ != nullptr) {
    proxy_->StopAccepting();
  }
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
  if (proxy_ != nullptr) {
    proxy_->StopAccepting();
  }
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
      log_("stop: sessions still busy " + std::to_string(kCutOffGrace.count()) +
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
  log_("stop: " + std::to_string(sessions.size()) + " sessions still open after " +
       DescribeDuration(timeout) + " (--stop-timeout); cutting them off");
  for (const std::shared_ptr<monitor::MonitorSession>& session : sessions) {
    session->Abort("cut off at the stop time-out (--stop-timeout)");
  }
}

void Guard::TearDown() {
  if (proxy_ != nullptr) {
    proxy_->Stop();
  }
  if (monitor_ != nullptr) {
    // Sessions still open (none after a stop) end while the task lives.
    for (const std::shared_ptr<monitor::MonitorSession>& session : monitor_->Sessions()) {
      session->Close("pop3guard is shutting down");
    }
  }
  proxy_.reset();
  if (task_ != nullptr) {
    host::CloseObject(task_);
    task_ = nullptr;
  }
  monitor_.reset();
  checker_.reset();
  plugin_.reset();
  host_.reset();
}

}  // namespace app
