// The bounds options of serve: good and bad values, defaults, help.
#include "app/bounds_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace app_test {
namespace {

using std::chrono::milliseconds;
using Words = std::vector<std::string>;

// Puts the given words behind a serve command that already has its required --upstream, so a
// refusal can come from the added option alone. Serve({"--max-sessions", "5"}) gives serve
// --upstream h:1 --max-sessions 5, and Serve({}) gives the bare minimum.
Words Serve(Words more) {
  Words args = {"serve", "--upstream", "h:1"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(BoundsOptionsTest, Defaults) {
  app::Options options;
  std::string error;
  ASSERT_TRUE(app::ParseCommandLine(Serve({}), &options, &error)) << error;
  const app::BoundsOptions& b = options.bounds;
  EXPECT_EQ(b.serverReplyTimeout, milliseconds(60000));
  EXPECT_EQ(b.idleTimeout, milliseconds(600000));
  EXPECT_EQ(b.stopTimeout, milliseconds(30000));
  EXPECT_EQ(b.maxMessageSize, uint64_t{256} << 20);
  EXPECT_EQ(b.maxTempSpace, uint64_t{4} << 30);
  EXPECT_EQ(b.tempDir, "");
  EXPECT_EQ(b.maxSessions, 1000u);
  EXPECT_EQ(b.connectTimeout, milliseconds(10000));
  EXPECT_EQ(b.handshakeTimeout, milliseconds(10000));
  EXPECT_EQ(b.proxyHeaderTimeout, milliseconds(10000));
  EXPECT_EQ(b.metricsMaxConnections, 16u);
  EXPECT_EQ(b.metricsTimeout, milliseconds(10000));
}

TEST(BoundsOptionsTest, GoodValues) {
  const std::string folder = ::testing::TempDir();
  struct Case {
    Words args;
    bool (*check)(const app::BoundsOptions&);
  };
  const Case cases[] = {
      {{"--server-reply-timeout", "5"},
       [](const app::BoundsOptions& b) { return b.serverReplyTimeout == milliseconds(5000); }},
      {{"--server-reply-timeout", "5s"},
       [](const app::BoundsOptions& b) { return b.serverReplyTimeout == milliseconds(5000); }},
      {{"--server-reply-timeout", "250ms"},
       [](const app::BoundsOptions& b) { return b.serverReplyTimeout == milliseconds(250); }},
      {{"--idle-timeout", "86400"},
       [](const app::BoundsOptions& b) { return b.idleTimeout == milliseconds(86400000); }},
      {{"--stop-timeout", "1ms"},
       [](const app::BoundsOptions& b) { return b.stopTimeout == milliseconds(1); }},
      {{"--max-message-size", "65536"},
       [](const app::BoundsOptions& b) { return b.maxMessageSize == 65536; }},
      {{"--max-message-size", "64K"},
       [](const app::BoundsOptions& b) { return b.maxMessageSize == 65536; }},
      {{"--max-message-size", "1m"},
       [](const app::BoundsOptions& b) { return b.maxMessageSize == uint64_t{1} << 20; }},
      {{"--max-temp-space", "16G"},
       [](const app::BoundsOptions& b) { return b.maxTempSpace == uint64_t{16} << 30; }},
      {{"--max-temp-space", "1024G"},
       [](const app::BoundsOptions& b) { return b.maxTempSpace == uint64_t{1} << 40; }},
      {{"--max-sessions", "1"}, [](const app::BoundsOptions& b) { return b.maxSessions == 1; }},
      {{"--max-sessions", "1000000"},
       [](const app::BoundsOptions& b) { return b.maxSessions == 1000000; }},
      {{"--temp-dir", folder},
       [](const app::BoundsOptions& b) { return b.tempDir == ::testing::TempDir(); }},
      {{"--connect-timeout", "3"},
       [](const app::BoundsOptions& b) { return b.connectTimeout == milliseconds(3000); }},
      {{"--handshake-timeout", "750ms"},
       [](const app::BoundsOptions& b) { return b.handshakeTimeout == milliseconds(750); }},
      {{"--proxy-header-timeout", "2s"},
       [](const app::BoundsOptions& b) { return b.proxyHeaderTimeout == milliseconds(2000); }},
      {{"--metrics-max-connections", "1000"},
       [](const app::BoundsOptions& b) { return b.metricsMaxConnections == 1000; }},
      {{"--metrics-timeout", "500ms"},
       [](const app::BoundsOptions& b) { return b.metricsTimeout == milliseconds(500); }},
      // The last of a repeated option counts.
      {{"--max-sessions", "5", "--max-sessions", "7"},
       [](const app::BoundsOptions& b) { return b.maxSessions == 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    app::Options options;
    std::string error;
    ASSERT_TRUE(app::ParseCommandLine(Serve(c.args), &options, &error)) << error;
    EXPECT_TRUE(c.check(options.bounds));
  }
}

TEST(BoundsOptionsTest, BadValues) {
  const std::string file = ::testing::TempDir() + "/bounds-options-file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const std::string time =
      " wants seconds (60, 60s) or milliseconds (500ms) from 1 ms to a day, not '";
  const std::string size = " wants a size of at least 64K (bytes, or with K, M or G), not '";
  const struct {
    Words args;
    std::string error;
  } cases[] = {
      {Serve({"--server-reply-timeout", "0"}), "--server-reply-timeout" + time + "0'"},  // zero
      {Serve({"--server-reply-timeout", "-5"}), "--server-reply-timeout" + time + "-5'"},
      {Serve({"--server-reply-timeout", "5m"}), "--server-reply-timeout" + time + "5m'"},
      {Serve({"--idle-timeout", "86401"}), "--idle-timeout" + time + "86401'"},  // past a day
      {Serve({"--idle-timeout", "1.5"}), "--idle-timeout" + time + "1.5'"},
      {Serve({"--stop-timeout", ""}), "--stop-timeout" + time + "'"},
      {Serve({"--stop-timeout", "ms"}), "--stop-timeout" + time + "ms'"},
      {Serve({"--max-message-size", "63K"}), "--max-message-size" + size + "63K'"},  // too small
      {Serve({"--max-message-size", "1T"}), "--max-message-size" + size + "1T'"},
      {Serve({"--max-message-size", "K"}), "--max-message-size" + size + "K'"},
      {Serve({"--max-temp-space", "1025G"}), "--max-temp-space" + size + "1025G'"},  // > 1 TiB
      {Serve({"--max-temp-space", "99999999999999999999"}),
       "--max-temp-space" + size + "99999999999999999999'"},
      {Serve({"--max-sessions", "0"}), "--max-sessions wants a number from 1 to 1000000, not '0'"},
      {Serve({"--max-sessions", "1000001"}),
       "--max-sessions wants a number from 1 to 1000000, not '1000001'"},
      {Serve({"--temp-dir", "/nonexistent/folder"}),
       "--temp-dir: '/nonexistent/folder' is not a folder pop3guard can write in"},
      {Serve({"--temp-dir", file}),
       "--temp-dir: '" + file + "' is not a folder pop3guard can write in"},
      {Serve({"--connect-timeout", "0"}), "--connect-timeout" + time + "0'"},
      {Serve({"--handshake-timeout", "1h"}), "--handshake-timeout" + time + "1h'"},
      {Serve({"--proxy-header-timeout", ""}), "--proxy-header-timeout" + time + "'"},
      {Serve({"--metrics-timeout", "86401"}), "--metrics-timeout" + time + "86401'"},
      {Serve({"--metrics-max-connections", "0"}),
       "--metrics-max-connections wants a number from 1 to 1000, not '0'"},
      {Serve({"--metrics-max-connections", "1001"}),
       "--metrics-max-connections wants a number from 1 to 1000, not '1001'"},
      {{"demo", "--connect-timeout", "5"},
       "--connect-timeout is an option of serve and intercept only"},
      {{"intercept", "--listen", "127.0.0.1:1", "--proxy-header-timeout", "5"},
       "--proxy-header-timeout is an option of serve only"},
      {Serve({"--max-sessions"}), "--max-sessions needs a value"},
      {{"demo", "--max-sessions", "5"}, "--max-sessions is an option of serve and intercept only"},
      {{"demo", "--stop-timeout", "5"}, "--stop-timeout is an option of serve and intercept only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    app::Options options;
    std::string error;
    EXPECT_FALSE(app::ParseCommandLine(c.args, &options, &error));
    EXPECT_EQ(error, c.error);
  }
  std::remove(file.c_str());
}

TEST(BoundsOptionsTest, HelpNamesEveryBoundAndTheExitStatus) {
  const std::string usage = app::UsageText();
  for (const char* text : {"--server-reply-timeout",
                           "--idle-timeout",
                           "--stop-timeout",
                           "--max-message-size",
                           "--max-temp-space",
                           "--temp-dir",
                           "--max-sessions",
                           "--connect-timeout",
                           "--handshake-timeout",
                           "--proxy-header-timeout",
                           "--metrics-max-connections",
                           "--metrics-timeout",
                           "(default 10 s)",
                           "(default 16,",
                           "SIGHUP",
                           "exit 3",
                           "exit 4",
                           "(default 60 s)",
                           "(default 256 MiB)",
                           "(default 4 GiB)",
                           "(default 1000)"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

// After a reload the bounds line shows what is in force: a bound that waits
// for a restart is shown with its running value and then the pending one;
// those a reload puts in place show the new value alone.
TEST(BoundsOptionsTest, TheBoundsLineShowsRunningAndPendingValues) {
  app::BoundsOptions running;
  EXPECT_EQ(app::DescribeBounds(running, running),
            "bounds: server reply time-out 60 s, idle time-out 600 s, largest message 256 MiB, "
            "temporary space 4 GiB in $TMPDIR or /tmp, at most 1000 sessions, stop time-out "
            "30 s, connect time-out 10 s, handshake time-out 10 s, PROXY header time-out 10 s");
  app::BoundsOptions configured = running;
  configured.maxMessageSize = 1 << 20;
  configured.idleTimeout = std::chrono::seconds(30);
  configured.tempDir = "/var/tmp/pop3guard";
  configured.maxSessions = 5;
  configured.connectTimeout = std::chrono::seconds(3);
  EXPECT_EQ(app::DescribeBounds(running, configured),
            "bounds: server reply time-out 60 s, idle time-out 600 s (30 s after a restart), "
            "largest message 256 MiB (1 MiB after a restart), temporary space 4 GiB in $TMPDIR "
            "or /tmp (/var/tmp/pop3guard after a restart), at most 5 sessions, stop time-out "
            "30 s, connect time-out 3 s, handshake time-out 10 s, PROXY header time-out 10 s");
}

}  // namespace
}  // namespace app_test
