#include "app/service_runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/control_server.h"
#include "app/descriptor_limit.h"
#include "app/guard.h"
#include "app/logger.h"
#include "app/metrics_server.h"
#include "app/service_config.h"
#include "app/service_metrics.h"
#include "app/settings.h"
#include "app/systemd_notifier.h"
#include "app/user_switch.h"
#include "checker/scanner_process.h"
#include "framework/decimal_text.h"
#include "framework/host.h"
#include "framework/log_text.h"
#include "framework/scoped_fd.h"
#include "framework/temp_space.h"

namespace app {
namespace {

// Sent to the main thread by the stopping thread when the stop is done.
constexpr int kStopDoneSignal = SIGUSR1;
// Sent to the main thread by the control socket's thread: a reload was
// asked for there (the main thread reloads, as for SIGHUP).
constexpr int kControlReloadSignal = SIGUSR2;
// How often the main thread wakes to let go of proxies whose last session
// (of settings replaced by a reload) has ended.
constexpr time_t kReapSeconds = 1;

// Ends the process at once with `status`: no destructor, no exit handler,
// no thread joined (a sanitizer's exit checks included, which would report
// the threads left running and change the status). The scanners still
// running go first, their process groups whole: the death signal would
// reach each scanner but not what it started.
[[noreturn]] void ExitAtOnce(int status) {
  checker::ScannerProcess::EndAll();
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

class Service {
 public:
  explicit Service(const Options& options)
      : options_(options),
        logger_(options.logOutput, options.logLevel),
        notifier_(SystemdNotifier::FromEnvironment()),
        guard_([this](LogLevel level, const std::string& line) { logger_.Line(level, line); }, {},
               &metrics_) {}

  int Run();

 private:
  // Blocks the signals this thread waits for; every thread started after
  // inherits the mask.
  static sigset_t BlockSignals();
  // Reads the settings, starts the guard and the metrics endpoint: kExitClean, or
  // the exit status of a start that failed.
  int Start(std::unique_ptr<MetricsServer>* metricsServer);
  // The user to serve as (the setting user): whether root is to be given
  // up for it (after the sockets are bound); kExitClean, or the exit
  // status of a user that cannot be taken on.
  int ChooseUser(UserIds* user, bool* giveUpRoot);
  std::unique_ptr<MetricsServer> MakeMetricsServer();
  // Makes the control socket (config_.global.control): false (logged)
  // when it cannot be made. `owner` (may be null): the user to give it to.
  bool OpenControl(const UserIds* owner);
  // The control socket's answer to `command` (its thread).
  std::string AnswerControl(ControlCommand command);
  // Has the main thread reload and waits for its outcome (the control
  // socket's thread).
  std::string RequestReload();
  // The main thread: the reloads asked for on the control socket.
  void ReloadForControl();
  // Serves (reloads on SIGHUP, reaps retired proxies) until a stop signal;
  // answers it.
  int ServeUntilStopSignal(const sigset_t& signals);
  // Stops the guard within the stop time-out (a second signal exits at
  // once); answers the exit status.
  int Stop(const sigset_t& signals, int received, MetricsServer* metricsServer);
  // The settings: false (errors logged; the first, with the count of the
  // others, also in *firstError when it is not null) when they cannot be
  // had.
  bool Read(ServiceConfig* out, const std::string& logPrefix, std::string* firstError = nullptr);
  // Reads the file again and puts it in place (`asker` says who asked, for
  // the log); answers the outcome as the control socket tells it.
  std::string Reload(const std::string& asker);
  void LogSettings();
  // Without --log-level: debug while trace-level asks for trace lines
  // beyond the default, else info.
  void FollowTraceLevel();
  void Notify(const std::string& state);
  std::string Status() const;

  const Options options_;
  Logger logger_;
  const SystemdNotifier notifier_;
  ServiceMetrics metrics_;
  // Declared after what it logs to and counts in: destroyed before them.
  Guard guard_;
  // The settings as last read (at the start or by a reload).
  ServiceConfig config_;
  // The global settings the process started with: what the restart-only
  // settings keep until the next start.
  Options started_;
  pthread_t mainThread_{};
  // Made at the start, stopped first at the stop.
  std::unique_ptr<ControlServer> control_;
  // Reloads asked for on the control socket and done by the main thread.
  std::mutex reloadMutex_;
  std::condition_variable reloadDone_;
  uint64_t reloadsAsked_ = 0;     // guarded by reloadMutex_
  uint64_t reloadsAnswered_ = 0;  // guarded by reloadMutex_
  std::string reloadAnswer_;      // guarded by reloadMutex_
  bool stopping_ = false;         // guarded by reloadMutex_
};

bool Service::Read(ServiceConfig* out, const std::string& logPrefix, std::string* firstError) {
  if (options_.configFile.empty()) {
    *out = ServiceConfigFromCommandLine(options_);
    return true;
  }
  std::vector<std::string> errors;
  if (LoadServiceConfig(options_.configFile, options_.commandLine, out, &errors)) {
    return true;
  }
  for (const std::string& error : errors) {
    logger_.Line(LogLevel::kError, logPrefix + error);
  }
  if (firstError != nullptr && !errors.empty()) {
    *firstError = errors.front();
    if (errors.size() > 1) {
      *firstError += " (and " + std::to_string(errors.size() - 1) + " more errors in the log)";
    }
  }
  return false;
}

void Service::Notify(const std::string& state) {
  std::string error;
  if (!notifier_.Notify(state, &error)) {
    logger_.Line(LogLevel::kWarning, "warning: the service manager was not told " +
                                         state.substr(0, state.find('\n')) + ": " + error);
  }
}

std::string Service::Status() const {
  return "STATUS=serving " + std::to_string(config_.routes.size()) +
         (config_.routes.size() == 1 ? " route" : " routes");
}

void Service::LogSettings() {
  logger_.Line("checker: " + checker::DescribeOptions(config_.global.checker));
  for (const std::string& line : DescribeOwnCheckers(config_)) {
    logger_.Line(line);
  }
  logger_.Line(DescribeBounds(guard_.RunningBounds(), config_.global.bounds));
}

void Service::FollowTraceLevel() {
  if (!options_.logLevelGiven) {
    logger_.SetLevel(config_.global.traceLevel > host::kTraceError ? LogLevel::kDebug
                                                                   : LogLevel::kInfo);
  }
}

std::string Service::Reload(const std::string& asker) {
  logger_.Line(asker + ": reading " + options_.configFile + " again");
  Notify(SystemdNotifier::ReloadingState());
  ServiceConfig next;
  std::string refusal;
  bool accepted = Read(&next, "reload refused: ", &refusal);
  ServiceConfig inForce = next;
  if (accepted) {
    // What the process was built with (the restart-only settings) keeps
    // its running value; config_ takes the values read, so that the
    // bounds line shows what waits for a restart.
    for (const SettingInfo* setting : KeepRestartOnly(started_, &inForce.global)) {
      logger_.Line(LogLevel::kWarning,
                   "reload: " + std::string(setting->name) +
                       " changed; it takes effect when pop3guard is started again, the running "
                       "value stays");
    }
    std::string error;
    if (HostFailed(guard_.Reload(ToGuardOptions(inForce), &error))) {
      logger_.Line(LogLevel::kError, "reload refused: " + error);
      refusal = error;
      accepted = false;
    }
  }
  metrics_.RecordReload(accepted);
  std::string answer;
  if (accepted) {
    config_ = std::move(next);
    FollowTraceLevel();
    const std::string outcome = "reloaded " + options_.configFile + ": " +
                                std::to_string(config_.routes.size()) +
                                " routes; new sessions use the new settings, open ones end with "
                                "theirs";
    logger_.Line(outcome);
    LogSettings();
    answer = ControlOk(outcome);
  } else {
    logger_.Line(LogLevel::kError, "reload refused: the old settings stay");
    answer = ControlError("reload refused: " + refusal + "; the old settings stay");
  }
  Notify("READY=1\n" + Status());
  return answer;
}

bool Service::OpenControl(const UserIds* owner) {
  const std::string& path = config_.global.control;
  ControlServer::Limits limits;
  control_ = std::make_unique<ControlServer>(
      [this](ControlCommand command) { return AnswerControl(command); },
      [this](LogLevel level, const std::string& line) { logger_.Line(level, line); }, limits);
  std::string error;
  if (!control_->Open(path, &error) ||
      (owner != nullptr && !control_->GiveTo(owner->uid, owner->gid, &error))) {
    logger_.Line(LogLevel::kError, "error: " + error);
    control_.reset();
    return false;
  }
  return true;
}

std::string Service::AnswerControl(ControlCommand command) {
  if (command == ControlCommand::kStatus) {
    return ControlOk(RenderControlStatus(guard_.Status()));
  }
  if (options_.configFile.empty()) {
    return ControlError("there is no configuration file to reload (serve without --config)");
  }
  return RequestReload();
}

std::string Service::RequestReload() {
  std::unique_lock<std::mutex> lock(reloadMutex_);
  if (stopping_) {
    return ControlError("pop3guard is stopping");
  }
  const uint64_t ticket = ++reloadsAsked_;
  pthread_kill(mainThread_, kControlReloadSignal);
  reloadDone_.wait(lock, [this, ticket] { return reloadsAnswered_ >= ticket || stopping_; });
  return reloadsAnswered_ >= ticket ? reloadAnswer_ : ControlError("pop3guard is stopping");
}

void Service::ReloadForControl() {
  uint64_t asked = 0;
  {
    std::lock_guard<std::mutex> lock(reloadMutex_);
    asked = reloadsAsked_;
    if (asked == reloadsAnswered_) {
      return;
    }
  }
  // One reload answers every request made before it began.
  std::string answer = Reload("control: reload asked for");
  {
    std::lock_guard<std::mutex> lock(reloadMutex_);
    reloadsAnswered_ = asked;
    reloadAnswer_ = std::move(answer);
  }
  reloadDone_.notify_all();
}

sigset_t Service::BlockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, kStopDoneSignal);
  sigaddset(&signals, kControlReloadSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signals;
}

int Service::ChooseUser(UserIds* user, bool* giveUpRoot) {
  *giveUpRoot = false;
  const std::string& name = config_.global.user;
  if (name.empty()) {
    return kExitClean;
  }
  const std::string setting = options_.configFile.empty() ? "--user" : "user";
  std::string error;
  if (!LookUpUser(name, user, &error)) {
    logger_.Line(LogLevel::kError, "error: " + setting + ": " + error);
    return kExitBadSettings;
  }
  if (geteuid() == 0) {
    *giveUpRoot = true;
    return kExitClean;
  }
  if (geteuid() == user->uid) {
    // Started as that user already (systemd's User=, su): nothing to give up.
    logger_.Line(setting + " " + ShowControlBytes(name) + ": already running as uid " +
                 std::to_string(user->uid) + ", nothing to give up");
    return kExitClean;
  }
  logger_.Line(LogLevel::kError, "error: " + setting + " " + ShowControlBytes(name) +
                                     ": taking on another user's ids needs root (running as uid " +
                                     std::to_string(geteuid()) + ")");
  return kExitStartFailed;
}

std::unique_ptr<MetricsServer> Service::MakeMetricsServer() {
  MetricsServer::Limits limits;
  limits.maxConnections = config_.global.bounds.metricsMaxConnections;
  limits.timeout = config_.global.bounds.metricsTimeout;
  return std::make_unique<MetricsServer>(
      [this] { return metrics_.Render(); },
      [this](LogLevel level, const std::string& line) { logger_.Line(level, line); }, limits);
}

int Service::Start(std::unique_ptr<MetricsServer>* metricsServer) {
  if (!Read(&config_, "error: ")) {
    return kExitBadSettings;
  }
  started_ = config_.global;
  FollowTraceLevel();
  if (const std::string limit = RaiseDescriptorLimit(); !limit.empty()) {
    logger_.Line(limit);
  }
  UserIds user;
  bool giveUpRoot = false;
  if (const int failed = ChooseUser(&user, &giveUpRoot); failed != kExitClean) {
    return failed;
  }
  const GuardOptions guardOptions = ToGuardOptions(config_);
  std::string error;
  if (giveUpRoot) {
    // Only the sockets are made as root (ports below 1024). Everything else
    // (TLS files, the quarantine's folders, the plug-in, temporary files)
    // is read and made as the user, as a reload, which runs as the user,
    // will read it again: what starts also reloads.
    if (HostFailed(guard_.BindListeners(guardOptions, &error))) {
      logger_.Line(LogLevel::kError, "error: " + error);
      return kExitStartFailed;
    }
    if (!config_.global.metrics.empty()) {
      *metricsServer = MakeMetricsServer();
      if (HostFailed((*metricsServer)->Bind(config_.global.metrics, &error))) {
        logger_.Line(LogLevel::kError, "error: " + error);
        return kExitStartFailed;
      }
    }
    if (!config_.global.control.empty() && !OpenControl(&user)) {
      return kExitStartFailed;
    }
    if (!TakeOnUser(user, &error)) {
      logger_.Line(
          LogLevel::kError,
          "error: " + std::string(options_.configFile.empty() ? "--user" : "user") + ": " + error);
      return kExitStartFailed;
    }
    logger_.Line(LogLevel::kInfo,
                 "serving as user " + ShowControlBytes(user.name) + " (uid " +
                     std::to_string(user.uid) + ", gid " + std::to_string(user.gid) +
                     "): the listening sockets were bound as root; every file is read and every "
                     "folder made with this user's rights, at start and at each reload");
  }
  if (!giveUpRoot && !config_.global.control.empty() && !OpenControl(nullptr)) {
    return kExitStartFailed;
  }
  if (HostFailed(guard_.Start(guardOptions, &error))) {
    logger_.Line(LogLevel::kError, "error: " + error);
    return kExitStartFailed;
  }
  // Told once it serves (a start that fails stays one line).
  if (geteuid() == 0) {
    logger_.Line(
        LogLevel::kWarning,
        "warning: serving as root: whatever the proxy or a scanner it starts is made to do, it "
        "does with root's rights; --user NAME (the file's user = NAME) gives root up once the "
        "listening sockets are bound");
  }
  LogSettings();
  if (!config_.global.metrics.empty()) {
    if (*metricsServer == nullptr) {
      *metricsServer = MakeMetricsServer();
    }
    if (HostFailed((*metricsServer)->Start(config_.global.metrics, &error))) {
      logger_.Line(LogLevel::kError, "error: " + error);
      guard_.Stop();
      return kExitStartFailed;
    }
    logger_.Line("metrics: serving http://" + config_.global.metrics + "/metrics (port " +
                 std::to_string((*metricsServer)->Port()) + "), at most " +
                 std::to_string(config_.global.bounds.metricsMaxConnections) +
                 " scrapes at once, " +
                 framework::DescribeDuration(config_.global.bounds.metricsTimeout) + " each");
  }
  if (control_ != nullptr) {
    if (!control_->Start(&error)) {
      logger_.Line(LogLevel::kError, "error: " + error);
      guard_.Stop();
      return kExitStartFailed;
    }
    logger_.Line("control: serving " + control_->Path() +
                 " (mode 0600; for pop3guard status and reload, by uid " +
                 std::to_string(geteuid()) + " and root only)");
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
        Reload("got SIGHUP");
      }
      continue;
    }
    if (received == kControlReloadSignal) {
      ReloadForControl();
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
  {
    std::lock_guard<std::mutex> lock(reloadMutex_);
    stopping_ = true;
  }
  reloadDone_.notify_all();
  if (control_ != nullptr) {
    control_->Stop();  // after the request it serves; its socket file goes
  }
  logger_.Line(std::string("got ") + SignalName(received) + ", stopping (at most " +
               framework::DescribeDuration(stopTimeout) + ", " +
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
    if (received == kControlReloadSignal) {
      continue;  // its asker was told that pop3guard is stopping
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
      logger_.Line(LogLevel::kWarning, "stopped; sessions were cut off at the stop time-out");
      return kExitCutOff;
    case StopOutcome::kStuck:
      logger_.Line(LogLevel::kWarning, "stopped without waiting for busy sessions");
      ExitAtOnce(kExitCutOff);  // the guard cannot be torn down now
  }
  return kExitCutOff;
}

int Service::Run() {
  // Signals are taken by this thread alone.
  const sigset_t signals = BlockSignals();
  mainThread_ = pthread_self();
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

namespace {

// The checks of check-config, as the user this process runs as.
int CheckConfigHere(const Options& options, std::ostream& out, std::ostream& err) {
  ServiceConfig config;
  std::vector<std::string> errors;
  std::vector<std::string> probed;  // what each scanner service said it offers
  if (LoadServiceConfig(options.configFile, {}, &config, &errors)) {
    const GuardOptions guardOptions = ToGuardOptions(config);
    framework::HostOptions hostOptions;
    hostOptions.tempDirectory = guardOptions.bounds.tempDir;
    framework::Host host(hostOptions);
    std::vector<PrepareFailure> failures;
    {
      PreparedSettings prepared;  // let go before the host
      PrepareSettings(host, guardOptions, {}, {}, &prepared, &failures);
      // A scanner that is a service is asked whether it can be used, and
      // a daemon that is down now is told but is no fault of the file
      // (serve starts and checks each message as --on-scanner-error says):
      // each checker once, the global one first.
      for (const std::shared_ptr<checker::MailChecker>& checker : prepared.checkers) {
        std::string offered;
        std::string probeError;
        if (!checker->ProbeScanner(&offered, &probeError)) {
          errors.push_back(config.file + ": " + probeError);
        } else if (!offered.empty()) {
          probed.push_back(offered);
        }
        std::string problem;
        if (!checker->ProbeDaemons(&problem)) {
          err << "warning: " << ShowControlBytes(problem)
              << " (until it answers, messages are handled as --on-scanner-error says)\n";
        }
      }
    }
    for (const PrepareFailure& failure : failures) {
      if (failure.route == PrepareFailure::kGlobal) {
        errors.push_back(config.file + ": " + failure.reason);
      } else {
        const RouteConfig& route = config.routes[failure.route];
        errors.push_back(route.origin + ": route " + route.name + ": " + failure.reason);
      }
    }
  }
  if (!errors.empty()) {
    for (const std::string& error : errors) {
      err << ShowControlBytes(error) << "\n";
    }
    return 1;
  }
  out << "configuration OK: " << ShowControlBytes(options.configFile) << ", "
      << config.routes.size() << (config.routes.size() == 1 ? " route" : " routes") << "\n";
  for (const std::string& line : DescribeRoutes(config)) {
    out << "  " << ShowControlBytes(line) << "\n";
  }
  for (const std::string& line : DescribeOwnCheckers(config)) {
    out << "  " << ShowControlBytes(line) << "\n";
  }
  for (const std::string& line : probed) {
    out << "  " << ShowControlBytes(line) << "\n";
  }
  return 0;
}

bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

// check-config --as-user: the checks run in a child that has taken on
// `user`'s ids (its groups included) for good, so that every file is opened
// and every folder made with the rights the service will have. The child
// hands back its two texts through a pipe: the length of the first in
// decimal and a line feed, then both.
int CheckConfigAs(const Options& options, const std::string& user, std::ostream& out,
                  std::ostream& err) {
  const std::string shownUser = ShowControlBytes(user);
  if (geteuid() != 0) {
    err << "check-config --as-user needs root (it takes on the user's rights)\n";
    return 1;
  }
  UserIds ids;
  if (std::string error; !LookUpUser(user, &ids, &error)) {
    err << "check-config --as-user: " << error << "\n";
    return 1;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    err << "check-config --as-user: cannot make a pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
  // Each side closes the end it does not use; the child's go at its _exit.
  framework::ScopedFd readEnd(fds[0]);
  framework::ScopedFd writeEnd(fds[1]);
  out.flush();
  err.flush();
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    err << "check-config --as-user: cannot start a process: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (child == 0) {
    readEnd.Close();
    std::ostringstream childOut;
    std::ostringstream childErr;
    int status = 1;
    if (std::string error; !TakeOnUser(ids, &error)) {
      childErr << "check-config --as-user: " << error << "\n";
    } else {
      status = CheckConfigHere(options, childOut, childErr);
    }
    const std::string text = childOut.str();
    const bool sent =
        WriteAll(writeEnd.get(), std::to_string(text.size()) + "\n" + text + childErr.str());
    _exit(sent ? status : 1);
  }
  writeEnd.Close();
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  readEnd.Close();
  int waited = 0;
  while (waitpid(child, &waited, 0) < 0 && errno == EINTR) {
  }
  const size_t newline = got.find('\n');
  size_t length = 0;
  // The child wrote the length of its standard output, then both outputs.
  const bool whole = newline != std::string::npos &&
                     framework::ParseDecimal(std::string_view(got).substr(0, newline),
                                             {.max = got.size() - newline - 1}, &length);
  if (!whole || !WIFEXITED(waited)) {
    err << "check-config --as-user: the checking process ended without an answer\n";
    return 1;
  }
  out << "checked as user " << shownUser << " (uid " << ids.uid << ", gid " << ids.gid << ")\n"
      << got.substr(newline + 1, length);
  err << got.substr(newline + 1 + length);
  return WEXITSTATUS(waited) == 0 ? 0 : 1;
}

}  // namespace

int RunCheckConfig(const Options& options, std::ostream& out, std::ostream& err) {
  if (!options.checkAsUser.empty()) {
    return CheckConfigAs(options, options.checkAsUser, out, err);
  }
  if (const passwd* service = getpwnam(kServiceUser);
      service != nullptr && service->pw_uid != geteuid()) {
    err << "warning: checked with the rights of uid " << geteuid() << ", but the service runs as "
        << kServiceUser << " (User= of pop3guard.service): a file only this user can read "
        << "passes here and fails in the service; check-config --as-user " << kServiceUser
        << " checks with its rights\n";
  }
  return CheckConfigHere(options, out, err);
}

}  // namespace app
