#include "app/service_runner.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/descriptor_limit.h"
#include "app/guard.h"
#include "app/logger.h"
#include "app/metrics_server.h"
#include "app/service_config.h"
#include "app/service_metrics.h"
#include "app/systemd_notifier.h"
#include "framework/temp_space.h"
#include "net/tls_context.h"

namespace app {
namespace {

// Sent to the main thread by the stopping thread when the stop is done.
constexpr int kStopDoneSignal = SIGUSR1;
// How often the main thread wakes to let go of proxies whose last session
// (of settings replaced by a reload) has ended.
constexpr time_t kReapSeconds = 1;

// Ends the process at once with `status`: no destructor, no exit handler,
// no thread joined (a sanitizer's exit checks included, which would report
// the threads left running and change the status).
[[noreturn]] void ExitAtOnce(int status) {
  syscall(SYS_exit_group, status);
  _exit(status);
}

const char* SignalName(int number) {
  switch (number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// The next signal of `signals`, or 0 when `wakeUp` is set and it passed.
int WaitSignal(const sigset_t& signals, bool wakeUp) {
  for (;;) {
    if (!wakeUp) {
      int received = 0;
      if (sigwait(&signals, &received) == 0) {
        return received;
      }
      continue;
    }
    const timespec timeout = {kReapSeconds, 0};
    const int received = sigtimedwait(&signals, nullptr, &timeout);
    if (received > 0) {
      return received;
    }
    if (errno == EAGAIN) {
      return 0;
    }
  }
}

// One line naming the bounds.
std::string DescribeBounds(const BoundsOptions& bounds) {
  return "bounds: server reply time-out " + DescribeDuration(bounds.serverReplyTimeout) +
         ", idle time-out " + DescribeDuration(bounds.idleTimeout) + ", largest message " +
         framework::TempSpace::DescribeBytes(bounds.maxMessageSize) + ", temporary space " +
         framework::TempSpace::DescribeBytes(bounds.maxTempSpace) + " in " +
         (bounds.tempDir.empty() ? std::string("$TMPDIR or /tmp") : bounds.tempDir) + ", at most " +
         std::to_string(bounds.maxSessions) + " sessions, stop time-out " +
         DescribeDuration(bounds.stopTimeout) + ", connect time-out " +
         DescribeDuration(bounds.connectTimeout) + ", handshake time-out " +
         DescribeDuration(bounds.handshakeTimeout) + ", PROXY header time-out " +
         DescribeDuration(bounds.proxyHeaderTimeout);
}

class Service {
 public:
  explicit Service(const Options& options)
      : options_(options),
        notifier_(SystemdNotifier::FromEnvironment()),
        guard_([this](const std::string& line) { logger_.Line(line); }, {}, &metrics_) {}

  int Run();

 private:
  // Blocks the signals this thread waits for; every thread started after
  // inherits the mask.
  static sigset_t BlockSignals();
  // Reads the settings, starts the guard and the metrics endpoint: kExitClean, or
  // the exit status of a start that failed.
  int Start(std::unique_ptr<MetricsServer>* metricsServer);
  // Serves (reloads on SIGHUP, reaps retired proxies) until a stop signal;
  // answers it.
  int ServeUntilStopSignal(const sigset_t& signals);
  // Stops the guard within the stop time-out (a second signal exits at
  // once); answers the exit status.
  int Stop(const sigset_t& signals, int received, MetricsServer* metricsServer);
  // The settings: false (errors logged) when they cannot be had.
  bool Read(ServiceConfig* out, const std::string& logPrefix);
  void Reload();
  void LogSettings();
  void Notify(const std::string& state);
  std::string Status() const;

  const Options options_;
  Logger logger_;
  const SystemdNotifier notifier_;
  ServiceMetrics metrics_;
  // Declared after what it logs to and counts in: destroyed before them.
  Guard guard_;
  ServiceConfig config_;
};

bool Service::Read(ServiceConfig* out, const std::string& logPrefix) {
  if (options_.configFile.empty()) {
    *out = ServiceConfigFromCommandLine(options_);
    return true;
  }
  std::vector<std::string> errors;
  if (LoadServiceConfig(options_.configFile, options_.commandLine, out, &errors)) {
    return true;
  }
  for (const std::string& error : errors) {
    logger_.Line(logPrefix + error);
  }
  return false;
}

void Service::Notify(const std::string& state) {
  std::string error;
  if (!notifier_.Notify(state, &error)) {
    logger_.Line("warning: the service manager was not told " + state.substr(0, state.find('\n')) +
                 ": " + error);
  }
}

std::string Service::Status() const {
  return "STATUS=serving " + std::to_string(config_.routes.size()) +
         (config_.routes.size() == 1 ? " route" : " routes");
}

void Service::LogSettings() {
  logger_.Line("checker: " + checker::DescribeOptions(config_.global.checker));
  logger_.Line(DescribeBounds(config_.global.bounds));
}

void Service::Reload() {
  logger_.Line("got SIGHUP: reading " + options_.configFile + " again");
  Notify(SystemdNotifier::ReloadingState());
  ServiceConfig next;
  bool accepted = Read(&next, "reload refused: ");
  if (accepted) {
    if (next.global.metrics != config_.global.metrics) {
      logger_.Line(
          "reload: metrics changed; it takes effect when pop3guard is started again, the running "
          "endpoint stays");
      next.global.metrics = config_.global.metrics;
    }
    std::string error;
    if (HostFailed(guard_.Reload(ToGuardOptions(next), &error))) {
      logger_.Line("reload refused: " + error);
      accepted = false;
    }
  }
  metrics_.RecordReload(accepted);
  if (accepted) {
    config_ = std::move(next);
    logger_.Line("reloaded " + options_.configFile + ": " + std::to_string(config_.routes.size()) +
                 " routes; new sessions use the new settings, open ones end with theirs");
    LogSettings();
  } else {
    logger_.Line("reload refused: the old settings stay");
  }
  Notify("READY=1\n" + Status());
}

sigset_t Service::BlockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, kStopDoneSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signals;
}

int Service::Start(std::unique_ptr<MetricsServer>* metricsServer) {
  if (!Read(&config_, "error: ")) {
    return kExitBadSettings;
  }
  if (const std::string limit = RaiseDescriptorLimit(); !limit.empty()) {
    logger_.Line(limit);
  }
  std::string error;
  if (HostFailed(guard_.Start(ToGuardOptions(config_), &error))) {
    logger_.Line("error: " + error);
    return kExitStartFailed;
  }
  LogSettings();
  if (!config_.global.metrics.empty()) {
    MetricsServer::Limits limits;
    limits.maxConnections = config_.global.bounds.metricsMaxConnections;
    limits.timeout = config_.global.bounds.metricsTimeout;
    *metricsServer = std::make_unique<MetricsServer>(
        [this] { return metrics_.Render(); },
        [this](const std::string& line) { logger_.Line(line); }, limits);
    if (HostFailed((*metricsServer)->Start(config_.global.metrics, &error))) {
      logger_.Line("error: " + error);
      guard_.Stop();
      return kExitStartFailed;
    }
    logger_.Line("metrics: serving http://" + config_.global.metrics + "/metrics (port " +
                 std::to_string((*metricsServer)->Port()) + ")");
  }
  return kExitClean;
}

int Service::ServeUntilStopSignal(const sigset_t& signals) {
  for (;;) {
    const int received = WaitSignal(signals, true);
    if (received == 0) {
      guard_.ReapRetired();
      continue;
    }
    if (received == SIGHUP) {
      if (options_.configFile.empty()) {
        logger_.Line("got SIGHUP: there is no configuration file to reload; still serving");
      } else {
        Reload();
      }
      continue;
    }
    if (received == kStopDoneSignal) {
      continue;  // none is sent before the stop
    }
    return received;
  }
}

int Service::Stop(const sigset_t& signals, int received, MetricsServer* metricsServer) {
  const std::chrono::milliseconds stopTimeout = config_.global.bounds.stopTimeout;
  Notify("STOPPING=1");
  logger_.Line(std::string("got ") + SignalName(received) + ", stopping (at most " +
               DescribeDuration(stopTimeout) + ", " +
               (options_.configFile.empty() ? "--stop-timeout" : "stop-timeout") + ")");
  const pthread_t mainThread = pthread_self();
  std::atomic<StopOutcome> outcome{StopOutcome::kClean};
  std::thread stopper([&] {
    outcome.store(guard_.Stop(stopTimeout));
    pthread_kill(mainThread, kStopDoneSignal);
  });
  for (;;) {
    received = WaitSignal(signals, false);
    if (received == kStopDoneSignal) {
      break;
    }
    if (received == SIGHUP) {
      logger_.Line("got SIGHUP while stopping: ignored");
      continue;
    }
    logger_.Line(std::string("got ") + SignalName(received) +
                 " while stopping: exiting at once, open sessions are cut off");
    ExitAtOnce(kExitSecondSignal);
  }
  stopper.join();
  if (metricsServer != nullptr) {
    metricsServer->Stop();
  }
  switch (outcome.load()) {
    case StopOutcome::kClean:
      logger_.Line("stopped");
      return kExitClean;
    case StopOutcome::kCutOff:
      logger_.Line("stopped; sessions were cut off at the stop time-out");
      return kExitCutOff;
    case StopOutcome::kStuck:
      logger_.Line("stopped without waiting for busy sessions");
      ExitAtOnce(kExitCutOff);  // the guard cannot be torn down now
  }
  return kExitCutOff;
}

int Service::Run() {
  // Signals are taken by this thread alone.
  const sigset_t signals = BlockSignals();
  std::unique_ptr<MetricsServer> metricsServer;
  if (const int failed = Start(&metricsServer); failed != kExitClean) {
    return failed;
  }
  Notify("READY=1\n" + Status());
  const int received = ServeUntilStopSignal(signals);
  return Stop(signals, received, metricsServer.get());
}

}  // namespace

int RunServe(const Options& options) {
  // After a stuck stop Run ends the process itself: the service is then
  // never torn down (see Guard::Stop).
  const auto service = std::make_unique<Service>(options);
  return service->Run();
}

int RunCheckConfig(const Options& options, std::ostream& out, std::ostream& err) {
  ServiceConfig config;
  std::vector<std::string> errors;
  if (LoadServiceConfig(options.configFile, {}, &config, &errors)) {
    // The TLS files are loaded as serve loads them.
    for (const RouteConfig& route : config.routes) {
      const Options& o = route.options;
      const std::string where = route.origin + ": route " + route.name + ": ";
      std::string error;
      if (o.upstreamTls != Options::UpstreamTls::kNone) {
        net::UpstreamTlsSettings settings;
        settings.caFile = o.caFile;
        settings.verify = !o.insecureUpstream;
        if (net::TlsContext::ForUpstream(settings, &error) == nullptr) {
          errors.push_back(where + error);
        }
      }
      if (!o.listenCertFile.empty() &&
          net::TlsContext::ForClients(o.listenCertFile, o.listenKeyFile, &error) == nullptr) {
        errors.push_back(where + "listen-tls: " + error);
      }
    }
  }
  if (!errors.empty()) {
    for (const std::string& error : errors) {
      err << error << "\n";
    }
    return 1;
  }
  out << "configuration OK: " << options.configFile << ", " << config.routes.size()
      << (config.routes.size() == 1 ? " route" : " routes") << "\n";
  for (const std::string& line : DescribeRoutes(config)) {
    out << "  " << line << "\n";
  }
  return 0;
}

}  // namespace app
