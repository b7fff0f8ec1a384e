// Log lines and check-config's output show configured strings with their
// control bytes escaped.
#include "app/logger.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace app_test {
namespace {

TEST(ShowControlBytesTest, Table) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"/etc/pop3guard/key.pem", "/etc/pop3guard/key.pem"},
      {"a\nb", "a\\x0ab"},                         // a forged second line
      {"a\rb", "a\\x0db"},                         // a line overwritten on a terminal
      {"x\x1b[2J", "x\\x1b[2J"},                   // a terminal escape
      {std::string("a\0b", 3), "a\\x00b"},         //
      {"\x7f\x1f", "\\x7f\\x1f"},                  // DEL and the last control byte
      {"a\tb", "a b"},                             // trace lines' tabs, as blanks
      {"caf\xc3\xa9 \\x41", "caf\xc3\xa9 \\x41"},  // UTF-8 and backslashes stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(app::ShowControlBytes(c.text), c.shown);
  }
}

TEST(ShowControlBytesTest, EveryLogLineIsOneLine) {
  const std::string line = "route a: cannot read '/x\n2027-01-01 00:00:00.000 pop3guard: forged'";
  EXPECT_EQ(app::Logger::Format(app::LogLevel::kInfo, line, app::LogOutput::kJournal),
            "<6>route a: cannot read '/x\\x0a2027-01-01 00:00:00.000 pop3guard: forged'\n");
  const std::string plain =
      app::Logger::Format(app::LogLevel::kInfo, line, app::LogOutput::kStderr);
  EXPECT_EQ(plain.find('\n'), plain.size() - 1) << plain;
}

using app::LogLevel;
using Written = std::vector<std::pair<int, std::string>>;

TEST(LoggerTest, SyslogGetsFacilityMailAndTheLinesLevel) {
  Written written;
  app::Logger logger(
      app::LogOutput::kSyslog, LogLevel::kDebug,
      [&written](int priority, const std::string& line) { written.emplace_back(priority, line); });
  logger.Line(LogLevel::kError, "error: cannot listen");
  logger.Line(LogLevel::kWarning, "clamd down\nforged");
  logger.Line("session 1: ended");
  logger.Line(LogLevel::kDebug, "trace 400: x");
  const Written expected = {
      {LOG_MAIL | LOG_ERR, "error: cannot listen"},
      {LOG_MAIL | LOG_WARNING, "clamd down\\x0aforged"},
      {LOG_MAIL | LOG_INFO, "session 1: ended"},
      {LOG_MAIL | LOG_DEBUG, "trace 400: x"},
  };
  EXPECT_EQ(written, expected);
}

TEST(LoggerTest, LinesBelowTheLevelAreNotWritten) {
  const struct {
    LogLevel level;
    size_t written;  // of error, warning, info, debug
  } cases[] = {
      {LogLevel::kError, 1},
      {LogLevel::kWarning, 2},
      {LogLevel::kInfo, 3},
      {LogLevel::kDebug, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(framework::LogLevelName(c.level));
    Written written;
    app::Logger logger(app::LogOutput::kSyslog, c.level,
                       [&written](int priority, const std::string& line) {
                         written.emplace_back(priority, line);
                       });
    for (const LogLevel level :
         {LogLevel::kError, LogLevel::kWarning, LogLevel::kInfo, LogLevel::kDebug}) {
      logger.Line(level, framework::LogLevelName(level));
    }
    ASSERT_EQ(written.size(), c.written);
    EXPECT_EQ(written.back().second, framework::LogLevelName(c.level));
  }
  Written written;
  app::Logger logger(
      app::LogOutput::kSyslog, LogLevel::kWarning,
      [&written](int priority, const std::string& line) { written.emplace_back(priority, line); });
  logger.Line("not yet");
  logger.SetLevel(LogLevel::kInfo);
  logger.Line("now");
  EXPECT_EQ(written, (Written{{LOG_MAIL | LOG_INFO, "now"}}));
}

TEST(LoggerTest, LevelsAndOutputsByName) {
  LogLevel level = LogLevel::kInfo;
  for (const auto& [name, wanted] : {std::pair<const char*, LogLevel>{"error", LogLevel::kError},
                                     {"warning", LogLevel::kWarning},
                                     {"info", LogLevel::kInfo},
                                     {"debug", LogLevel::kDebug}}) {
    ASSERT_TRUE(app::ParseLogLevel(name, &level)) << name;
    EXPECT_EQ(level, wanted);
  }
  EXPECT_FALSE(app::ParseLogLevel("warn", &level));
  EXPECT_FALSE(app::ParseLogLevel("INFO", &level));
  app::LogOutput output = app::LogOutput::kAuto;
  ASSERT_TRUE(app::ParseLogOutput("syslog", &output));
  EXPECT_EQ(output, app::LogOutput::kSyslog);
  ASSERT_TRUE(app::ParseLogOutput("journal", &output));
  EXPECT_EQ(output, app::LogOutput::kJournal);
  ASSERT_TRUE(app::ParseLogOutput("stderr", &output));
  EXPECT_EQ(output, app::LogOutput::kStderr);
  EXPECT_FALSE(app::ParseLogOutput("file", &output));
}

// Timestamps name their zone: lines of machines in different zones (or of
// one before and after a change to summer time) compare.
TEST(LoggerTest, StderrTimestampsCarryTheirZone) {
  const char* before = std::getenv("TZ");
  const std::string saved = before != nullptr ? before : "";
  const struct {
    const char* tz;
    const char* zone;
  } cases[] = {{"UTC0", "+0000"}, {"EST5", "-0500"}, {"IST-5:30", "+0530"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    const std::string stamp = app::Logger::Timestamp();
    EXPECT_TRUE(
        std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4})")))
        << stamp;
    EXPECT_EQ(stamp.substr(stamp.size() - 5), c.zone);
  }
  if (before != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace app_test
