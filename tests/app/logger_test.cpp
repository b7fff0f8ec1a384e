// Log lines and check-config's output show configured strings with their
// control bytes escaped.
#include "app/logger.h"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(app::Logger::Format(line, true),
            "<6>route a: cannot read '/x\\x0a2027-01-01 00:00:00.000 pop3guard: forged'\n");
  const std::string plain = app::Logger::Format(line, false);
  EXPECT_EQ(plain.find('\n'), plain.size() - 1) << plain;
}

}  // namespace
}  // namespace app_test
