// pop3guard: a local POP3 proxy in which no mail reaches the client
// unchecked. See UsageText() for the commands.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/demo.h"
#include "app/descriptor_limit.h"
#include "app/guard.h"
#include "app/logger.h"
#include "framework/temp_space.h"

namespace {

// Exit status of serve (as --help tells it).
constexpr int kExitClean = 0;
constexpr int kExitStartFailed = 1;
constexpr int kExitCutOff = 3;
constexpr int kExitSecondSignal = 4;

// Sent to the main thread by the stopping thread when the stop is done.
constexpr int kStopDoneSignal = SIGUSR1;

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

// The next signal of `signals`; SIGHUP is logged and waited past.
int NextSignal(const sigset_t& signals, app::Logger& logger) {
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) {
      continue;
    }
    if (received == SIGHUP) {
      logger.Line("got SIGHUP: there is no configuration file to reload; still serving");
      continue;
    }
    return received;
  }
}

int Serve(const app::Options& options) {
  // Signals are taken by this thread alone, with sigwait; every thread
  // started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, kStopDoneSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  app::Logger logger;
  app::Guard guard([&logger](const std::string& line) { logger.Line(line); });
  app::GuardOptions guardOptions;
  guardOptions.listen = options.listen;
  guardOptions.upstream = options.upstream;
  guardOptions.intercept = options.command == app::Command::kIntercept;
  guardOptions.interceptSettings = options.intercept;
  switch (options.upstreamTls) {
    case app::Options::UpstreamTls::kNone:
      guardOptions.upstreamSecurity = monitor::UpstreamSecurity::kPlain;
      break;
    case app::Options::UpstreamTls::kImplicit:
      guardOptions.upstreamSecurity = monitor::UpstreamSecurity::kImplicitTls;
      break;
    case app::Options::UpstreamTls::kStls:
      guardOptions.upstreamSecurity = monitor::UpstreamSecurity::kStls;
      break;
  }
  guardOptions.upstreamTls.caFile = options.caFile;
  guardOptions.upstreamTls.verify = !options.insecureUpstream;
  guardOptions.listenCertFile = options.listenCertFile;
  guardOptions.listenKeyFile = options.listenKeyFile;
  guardOptions.checker = options.checker;
  guardOptions.bounds = options.bounds;
  guardOptions.proxyProtocol = options.proxyProtocol;
  guardOptions.traceLevel = options.traceLevel;
  guardOptions.pluginPath = options.pluginPath;
  if (const std::string limit = app::RaiseDescriptorLimit(); !limit.empty()) {
    logger.Line(limit);
  }
  std::string error;
  if (HostFailed(guard.Start(guardOptions, &error))) {
    logger.Line("error: " + error);
    return kExitStartFailed;
  }
  const std::string checker = checker::DescribeOptions(options.checker);
  const char* upstreamTls[] = {"plain", "implicit TLS", "STLS"};
  std::string security = upstreamTls[static_cast<int>(options.upstreamTls)];
  if (options.upstreamTls != app::Options::UpstreamTls::kNone) {
    security += options.insecureUpstream ? ", certificate NOT verified"
                : options.caFile.empty()
                    ? ", certificate verified against the system's store"
                    : ", certificate verified, also trusting " + options.caFile;
  }
  if (guardOptions.intercept) {
    const app::InterceptSettings& intercept = options.intercept;
    logger.Line(
        "listening on " + options.listen + " (port " + std::to_string(guard.ListenPort()) +
        ") for redirected connections to " + app::DescribePorts(intercept.ports) +
        ", each to its original destination (" + security + "); unrecognised: " +
        (intercept.unrecognised == app::Unrecognised::kClose ? "close" : "relay") +
        "; port 995 (implicit TLS): " +
        (intercept.tlsPorts == monitor::TlsPortsPolicy::kRelay ? "relayed unchecked" : "refused") +
        "; checker: " + checker);
  } else {
    logger.Line("listening on " + options.listen + " (port " + std::to_string(guard.ListenPort()) +
                ") for " + (options.listenCertFile.empty() ? "plain" : "implicit TLS") +
                " clients, upstream " + options.upstream + " (" + security +
                "), checker: " + checker);
  }
  if (options.proxyProtocol.enabled) {
    logger.Line("every connection must begin with a PROXY protocol header (v1 or v2), taken from " +
                options.proxyProtocol.from.ToString() + " only (--proxy-protocol-from)");
  }
  if (options.insecureUpstream) {
    logger.Line("warning: --insecure-upstream: the upstream server's certificate is not checked");
  }

  const app::BoundsOptions& bounds = options.bounds;
  logger.Line("bounds: server reply time-out " + app::DescribeDuration(bounds.serverReplyTimeout) +
              ", idle time-out " + app::DescribeDuration(bounds.idleTimeout) +
              ", largest message " + framework::TempSpace::DescribeBytes(bounds.maxMessageSize) +
              ", temporary space " + framework::TempSpace::DescribeBytes(bounds.maxTempSpace) +
              " in " + (bounds.tempDir.empty() ? std::string("$TMPDIR or /tmp") : bounds.tempDir) +
              ", at most " + std::to_string(bounds.maxSessions) + " sessions, stop time-out " +
              app::DescribeDuration(bounds.stopTimeout));

  int received = NextSignal(signals, logger);
  while (received == kStopDoneSignal) {
    received = NextSignal(signals, logger);  // none is sent before the stop
  }
  logger.Line(std::string("got ") + SignalName(received) + ", stopping (at most " +
              app::DescribeDuration(bounds.stopTimeout) + ", --stop-timeout)");
  const pthread_t mainThread = pthread_self();
  std::atomic<app::StopOutcome> outcome{app::StopOutcome::kClean};
  std::thread stopper([&] {
    outcome.store(guard.Stop(bounds.stopTimeout));
    pthread_kill(mainThread, kStopDoneSignal);
  });
  for (;;) {
    received = NextSignal(signals, logger);
    if (received == kStopDoneSignal) {
      break;
    }
    logger.Line(std::string("got ") + SignalName(received) +
                " while stopping: exiting at once, open sessions are cut off");
    ExitAtOnce(kExitSecondSignal);
  }
  stopper.join();
  switch (outcome.load()) {
    case app::StopOutcome::kClean:
      logger.Line("stopped");
      return kExitClean;
    case app::StopOutcome::kCutOff:
      logger.Line("stopped; sessions were cut off at the stop time-out");
      return kExitCutOff;
    case app::StopOutcome::kStuck:
      logger.Line("stopped without waiting for busy sessions");
      ExitAtOnce(kExitCutOff);  // the guard cannot be torn down now
  }
  return kExitCutOff;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  app::Options options;
  std::string error;
  if (!app::ParseCommandLine(args, &options, &error)) {
    std::fprintf(stderr, "pop3guard: %s (see pop3guard --help)\n", error.c_str());
    return 2;
  }
  try {
    switch (options.command) {
      case app::Command::kHelp:
        std::fputs(app::UsageText().c_str(), stdout);
        return 0;
      case app::Command::kServe:
      case app::Command::kIntercept:
        return Serve(options);
      case app::Command::kDemo:
        signal(SIGPIPE, SIG_IGN);
        return app::RunDemo(options, std::cout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pop3guard: internal error: %s\n", e.what());
    return 1;
  }
  return 2;
}
