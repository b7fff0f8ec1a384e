#include "app/guard.h"

#include <unistd.h>

#include <utility>

namespace app {
namespace {

#ifndef POP3_PLUGIN_FILE_NAME
#define POP3_PLUGIN_FILE_NAME "libpop3protocoller.so"
#endif

constexpr uint32_t kSetStatePosition = 3;

std::string DescribeDecision(const checker::CheckDecision& decision) {
  std::string verdict;
  switch (decision.verdict) {
    case checker::CheckVerdict::kClean:
      verdict = "clean";
      break;
    case checker::CheckVerdict::kInfected:
      verdict = "infected";
      break;
    case checker::CheckVerdict::kError:
      verdict = "not checked (scanner error)";
      break;
  }
  std::string line = "check: " + std::to_string(decision.messageBytes) + " bytes from process " +
                     std::to_string(decision.mailerPid) + ": " + verdict +
                     (decision.replaced ? ", replaced by a notice" : ", passed");
  if (!decision.detail.empty()) {
    line += " (" + decision.detail + ")";
  }
  return line;
}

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
  if (HostFailed(monitor::ResolveAddress(options.upstream, false, &proxyOptions.upstream, error))) {
    *error = "bad --upstream: " + *error;
    return ERR_BAD_PARAMETER;
  }
  proxyOptions.upstreamSecurity = options.upstreamSecurity;
  if (options.upstreamSecurity != monitor::UpstreamSecurity::kPlain) {
    std::string port;
    monitor::SplitHostPort(options.upstream, &proxyOptions.upstreamName, &port, error);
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

  host_ = std::make_unique<framework::Host>();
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

  monitor_ = std::make_unique<monitor::TrafficMonitor>(*host_, log_);
  checker::CheckerOptions checkerOptions = options.checker;
  // The client's process is looked up when the first check of its session
  // asks for it (the checker runs in that session's feeding thread).
  checkerOptions.clientProcessOf = [monitor = monitor_.get()](HostObject* target) {
    return monitor->ClientProcessOf(target);
  };
  checker_ = std::make_unique<checker::MailChecker>(*host_, checkerOptions);
  checker_->SetObserver([log = log_, observer = observer_](const checker::CheckDecision& d) {
    log(DescribeDecision(d));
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
  rc = proxy_->CheckUpstream(error);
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
