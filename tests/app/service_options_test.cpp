// The command line of the service: --config, --metrics, check-config,
// --version, and what --help tells about them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/settings.h"

namespace app_test {
namespace {

using Words = std::vector<std::string>;

TEST(ServiceOptionsTest, GoodCommandLines) {
  app::Options options;
  std::string error;
  // With --config no --upstream is needed, and the route's options need
  // not be whole yet: they are checked over the file's.
  ASSERT_TRUE(app::ParseCommandLine({"serve", "--config", "/etc/pop3guard/pop3guard.conf",
                                     "--ca-file", "/etc/hostname", "--metrics", "127.0.0.1:0"},
                                    &options, &error))
      << error;
  EXPECT_EQ(options.command, app::Command::kServe);
  EXPECT_EQ(options.configFile, "/etc/pop3guard/pop3guard.conf");
  EXPECT_EQ(options.metrics, "127.0.0.1:0");
  ASSERT_EQ(options.commandLine.size(), 3u);
  EXPECT_STREQ(options.commandLine[1].setting->name, "ca-file");
  EXPECT_EQ(options.commandLine[1].values, Words{"/etc/hostname"});
  EXPECT_TRUE(options.commandLine[1].origin.empty());

  ASSERT_TRUE(app::ParseCommandLine({"intercept", "--listen", "127.0.0.1:1110", "--metrics",
                                     "127.0.0.1:9110", "--user", "pop3guard"},
                                    &options, &error))
      << error;
  EXPECT_EQ(options.metrics, "127.0.0.1:9110");
  EXPECT_EQ(options.user, "pop3guard");

  ASSERT_TRUE(app::ParseCommandLine({"check-config", "my.conf"}, &options, &error));
  EXPECT_EQ(options.command, app::Command::kCheckConfig);
  EXPECT_EQ(options.configFile, "my.conf");

  EXPECT_EQ(options.checkAsUser, "");
  ASSERT_TRUE(app::ParseCommandLine({"check-config", "--as-user", "pop3guard", "my.conf"}, &options,
                                    &error));
  EXPECT_EQ(options.command, app::Command::kCheckConfig);
  EXPECT_EQ(options.checkAsUser, "pop3guard");
  EXPECT_EQ(options.configFile, "my.conf");

  ASSERT_TRUE(app::ParseCommandLine({"--version"}, &options, &error));
  EXPECT_EQ(options.command, app::Command::kVersion);
  EXPECT_TRUE(options.pluginPath.empty());
  ASSERT_TRUE(app::ParseCommandLine({"--version", "--plugin", "/opt/p.so"}, &options, &error));
  EXPECT_EQ(options.pluginPath, "/opt/p.so");

  for (const Words& help :
       {Words{"check-config", "--help"}, Words{"serve", "--config", "x", "--help"}}) {
    ASSERT_TRUE(app::ParseCommandLine(help, &options, &error));
    EXPECT_EQ(options.command, app::Command::kHelp);
  }
}

TEST(ServiceOptionsTest, BadCommandLines) {
  const struct {
    Words args;
    std::string error;
  } cases[] = {
      {{"check-config"}, "check-config needs a configuration file"},
      {{"check-config", ""}, "check-config needs a configuration file"},
      {{"check-config", "a.conf", "b.conf"}, "check-config takes only the file, not 'b.conf'"},
      {{"check-config", "--as-user"}, "--as-user wants a user name"},
      {{"check-config", "--as-user", ""}, "--as-user wants a user name"},
      {{"check-config", "--as-user", "pop3guard"}, "check-config needs a configuration file"},
      {{"check-config", "a.conf", "--as-user", "x"},
       "check-config takes only the file, not '--as-user'"},
      {{"--version", "--plugin"}, "--plugin wants a path"},
      {{"--version", "serve"}, "--version takes only --plugin PATH, not 'serve'"},
      {{"serve", "--config"}, "--config needs a value"},
      {{"serve", "--config", ""}, "--config wants a file"},
      {{"demo", "--config", "x"}, "--config is an option of serve only"},
      {{"demo", "--metrics", "127.0.0.1:9"}, "--metrics is an option of serve and intercept only"},
      {{"demo", "--user", "nobody"}, "--user is an option of serve and intercept only"},
      {{"serve", "--upstream", "127.0.0.1:110", "--user", ""}, "--user wants a user name"},
      {{"serve", "--upstream", "127.0.0.1:110", "--user"}, "--user needs a value"},
      {{"intercept", "--listen", "127.0.0.1:1", "--config", "x"},
       "--config is an option of serve only"},
      {{"serve", "--upstream", "h:1", "--metrics", "9110"},
       "--metrics wants HOST:PORT with a port from 0 to 65535, not '9110'"},
      {{"serve", "--config", "x", "--max-sessions", "0"},
       "--max-sessions wants a number from 1 to 1000000, not '0'"},
      {{"serve", "--config", "x", "--upstream-tls", "--upstream-starttls"},
       "--upstream-tls and --upstream-starttls exclude each other"},
      {{"serve", "--config", "x", "--clamd", "unix:/c", "--scanner", "s"},
       "--clamd and --scanner exclude each other"},
      {{"serve", "--upstream", "h:1", "--action", "drop"},
       "--action wants replace, tag or log, not 'drop'"},
      {{"serve", "--upstream", "h:1", "--tag-subject-prefix", "a\nb"},
       "--tag-subject-prefix wants printable ASCII of at most 64 characters"},
      {{"demo", "--action", "tag"}, "--action is an option of serve and intercept only"},
      {{"serve", "config"}, "unknown option 'config'"},
      {{"serve", "-config", "x"}, "unknown option '-config'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    app::Options options;
    std::string error;
    EXPECT_FALSE(app::ParseCommandLine(c.args, &options, &error));
    EXPECT_EQ(error, c.error);
  }
}

// Every setting of the table is an option of the command line, named in
// --help, and (but the command line's own) a key of the file.
TEST(ServiceOptionsTest, EverySettingIsTold) {
  const std::string usage = app::UsageText();
  for (const app::SettingInfo& setting : app::AllSettings()) {
    SCOPED_TRACE(setting.name);
    EXPECT_NE(usage.find(std::string("--") + setting.name), std::string::npos);
    EXPECT_EQ(app::FindSetting(setting.name), &setting);
  }
  for (const char* text :
       {"pop3guard serve --config FILE", "pop3guard check-config [--as-user NAME] FILE",
        "pop3guard -V|--version", "--config FILE", "--metrics HOST:PORT", "[route NAME]",
        "KEY = VALUE", "configuration OK", "pop3guard_sessions_open{route}",
        "pop3guard_messages_checked_total{route,kind,verdict}", "pop3guard_check_duration_seconds",
        "pop3guard_tls_failures_total{route,side,reason}", "READY=1",
        "exit 2                  a bad command line or configuration file"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

TEST(ServiceOptionsTest, YesAndNo) {
  const struct {
    const char* text;
    bool valid;
    bool value;
  } cases[] = {
      {"yes", true, true}, {"YES", true, true},    {"true", true, true},   {"On", true, true},
      {"no", true, false}, {"False", true, false}, {"off", true, false},   {"", false, false},
      {"1", false, false}, {"y", false, false},    {"yes ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as the opposite of the expected answer, so a parser that accepts the word without
    // storing a result is caught: for "no" it begins as true and must become false.
    bool value = !c.value;
    EXPECT_EQ(app::ParseYesNo(c.text, &value), c.valid);
    // For a refused word the test makes no demand on what is left in value.
    if (c.valid) {
      EXPECT_EQ(value, c.value);
    }
  }
}

}  // namespace
}  // namespace app_test
