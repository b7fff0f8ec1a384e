// pop3guard: a local POP3 proxy in which no mail reaches the client
// unchecked. See UsageText() for the commands.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/demo.h"
#include "app/descriptor_limit.h"
#include "app/guard.h"
#include "app/logger.h"

namespace {

int Serve(const app::Options& options) {
  // Signals are taken by this thread alone, with sigwait; every thread
  // started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  app::Logger logger;
  app::Guard guard([&logger](const std::string& line) { logger.Line(line); });
  app::GuardOptions guardOptions;
  guardOptions.listen = options.listen;
  guardOptions.upstream = options.upstream;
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
  guardOptions.traceLevel = options.traceLevel;
  guardOptions.pluginPath = options.pluginPath;
  if (const std::string limit = app::RaiseDescriptorLimit(); !limit.empty()) {
    logger.Line(limit);
  }
  std::string error;
  if (HostFailed(guard.Start(guardOptions, &error))) {
    logger.Line("error: " + error);
    return 1;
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
  logger.Line("listening on " + options.listen + " (port " + std::to_string(guard.ListenPort()) +
              ") for " + (options.listenCertFile.empty() ? "plain" : "implicit TLS") +
              " clients, upstream " + options.upstream + " (" + security +
              "), checker: " + checker);
  if (options.insecureUpstream) {
    logger.Line("warning: --insecure-upstream: the upstream server's certificate is not checked");
  }

  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  logger.Line(std::string("got ") + (received == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
  guard.Stop();
  logger.Line("stopped");
  return 0;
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
