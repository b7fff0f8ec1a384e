// pop3guard: a local POP3 proxy in which no mail reaches the client
// unchecked. See UsageText() for the commands.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/control_client.h"
#include "app/demo.h"
#include "app/effective_config.h"
#include "app/guard.h"
#include "app/logger.h"
#include "app/service_runner.h"
#include "app/setting_docs.h"
#include "app/version_info.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  app::Options options;
  std::string error;
  if (!app::ParseCommandLine(args, &options, &error)) {
    std::fprintf(stderr, "pop3guard: %s (see pop3guard --help)\n",
                 app::ShowControlBytes(error).c_str());
    return app::kExitBadSettings;
  }
  try {
    switch (options.command) {
      case app::Command::kHelp:
        std::fputs(app::ShortUsageText().c_str(), stdout);
        return 0;
      case app::Command::kHelpAll:
        std::fputs(app::UsageText().c_str(), stdout);
        return 0;
      case app::Command::kHelpMan:
        std::fputs(app::HelpManText().c_str(), stdout);
        return 0;
      case app::Command::kConfig:
        return app::RunPrintConfig(options, std::cout, std::cerr);
      case app::Command::kVersion: {
        std::string text;
        const bool loaded = app::DescribeVersion(
            options.pluginPath.empty() ? app::DefaultPluginPath() : options.pluginPath, &text);
        std::fputs(text.c_str(), stdout);
        return loaded ? 0 : 1;
      }
      case app::Command::kCheckConfig:
        return app::RunCheckConfig(options, std::cout, std::cerr);
      case app::Command::kStatus:
      case app::Command::kReload:
        signal(SIGPIPE, SIG_IGN);
        return app::RunControlCommand(options, std::cout, std::cerr);
      case app::Command::kServe:
      case app::Command::kIntercept:
        return app::RunServe(options);
      case app::Command::kDemo:
        signal(SIGPIPE, SIG_IGN);
        return app::RunDemo(options, std::cout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pop3guard: internal error: %s\n", e.what());
    return 1;
  }
  return app::kExitBadSettings;
}
