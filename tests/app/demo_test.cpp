// The demonstration's parts: sample messages, dot-stuffing, the built-in
// mailbox server and the comparison of what the client received.
#include "app/demo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "app/demo_mailbox_server.h"
#include "app/logger.h"
#include "checker/antivirus_test_string.h"
#include "line_client.h"
#include "tests/content/transform_model.h"

namespace app_test {
namespace {

TEST(DemoMessagesTest, CoverWhatTheDemoShows) {
  const std::vector<app::DemoMessage> messages = app::DemoMessages();
  ASSERT_EQ(messages.size(), 4u);
  // The first message is the plain case: no line after the first starts with a dot, so stuffing
  // adds nothing but the end mark.
  EXPECT_EQ(messages[0].plain.find("\r\n."), std::string::npos);
  EXPECT_NE(messages[1].plain.find("\r\n.."), std::string::npos);
  // A line holding a single dot is the hard case, because on the wire it would end the message
  // unless it is stuffed.
  EXPECT_NE(messages[1].plain.find("\r\n.\r\n"), std::string::npos);
  EXPECT_GT(messages[2].plain.size(), 4096u);
  EXPECT_NE(messages[2].plain.find("\r\nContent-Type: "), std::string::npos);
  // Content-Type without MIME-Version gives the one header difference that CompareMessages allows
  // for. Adding the header to this sample would take that case out of the demonstration.
  EXPECT_EQ(messages[2].plain.find("MIME-Version"), std::string::npos);
  EXPECT_NE(messages[3].plain.find(checker::AntivirusTestString()), std::string::npos);
  for (const app::DemoMessage& message : messages) {
    // Each sample ends with a full line, so DotStuff has no line end to add and a message can come
    // back byte for byte.
    EXPECT_EQ(message.plain.substr(message.plain.size() - 2), "\r\n");
  }
}

TEST(DotStuffTest, Table) {
  struct Case {
    const char* plain;
    const char* wire;
  };
  // A line that starts with a dot gets one more, whatever follows: "..b" becomes "...b". The end
  // mark is always added, and a missing CR LF is put before it. Empty text gets the mark alone,
  // without a blank line in front.
  const Case cases[] = {
      {"", ".\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {".a\r\n", "..a\r\n.\r\n"},
      {"a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"a\r\n..b\r\n", "a\r\n...b\r\n.\r\n"},
      {"no line end", "no line end\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(app::DotStuff(c.plain), c.wire);
  }
}

TEST(DotStuffTest, RandomRoundTrips) {
  // The fixed seed, and plain remainders instead of library distributions, give the same messages
  // on every run and platform, so the round number in a failure is enough to find the case again.
  std::mt19937 random(20261222);
  const char alphabet[] = {'.', 'a', '\r', '\n', ' '};
  for (int round = 0; round < 2000; ++round) {
    std::string plain;
    const int lines = static_cast<int>(random() % 8);
    for (int line = 0; line < lines; ++line) {
      const int length = static_cast<int>(random() % 6);
      for (int i = 0; i < length; ++i) {
        char c = alphabet[random() % 5];
        // Drawn CR and LF turn into dots, so three draws in five give a dot and lines that start
        // with one are frequent. Each line gets its CR LF below; text without it could not
        // round-trip, as stuffing adds one.
        plain += c == '\r' || c == '\n' ? '.' : c;  // CR LF only as line ends
      }
      plain += "\r\n";
    }
    const std::string wire = app::DotStuff(plain);
    // The stuffed form is compared with an independent model first. The way back alone would not
    // notice an error that both directions share.
    ASSERT_EQ(wire, contenttest::ModelMessageWire(plain)) << "round " << round;
    ASSERT_EQ(app::DotUnstuff(wire), plain) << "round " << round;
  }
}

TEST(CompareMessagesTest, Allowances) {
  const std::string sent = "From: a\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  struct Case {
    const char* name;
    std::string received;
    bool identical;
    bool mimeAdded;
    int keepAlives;
  };
  // The two allowances are separate and can be combined: an added MIME-Version header, and
  // keep-alive lines in front, which are counted. The body case guards the limit: the same
  // MIME-Version line after the blank line is changed text and must be reported as different.
  const Case cases[] = {
      {"same", sent, true, false, 0},
      {"MIME-Version added",
       "From: a\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody\r\n", true, true, 0},
      {"keep-alive lines", "X-Quarnivex: Checking \r\nX-Quarnivex: Checking \r\n" + sent, true,
       false, 2},
      {"both",
       "X-Quarnivex: Checking \r\nFrom: a\r\nMIME-Version: 1.0\r\nContent-Type: "
       "text/plain\r\n\r\nbody\r\n",
       true, true, 1},
      {"MIME-Version in the body is no allowance",
       "From: a\r\nContent-Type: text/plain\r\n\r\nMIME-Version: 1.0\r\nbody\r\n", false, false, 0},
      {"other text", "From: b\r\nContent-Type: text/plain\r\n\r\nbody\r\n", false, false, 0},
      {"cut short", "From: a\r\n", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const app::Comparison comparison = app::CompareMessages(sent, c.received);
    EXPECT_EQ(comparison.identical, c.identical);
    EXPECT_EQ(comparison.mimeVersionAdded, c.mimeAdded);
    EXPECT_EQ(comparison.keepAliveLines, c.keepAlives);
  }
}

// A client of the demo mailbox: sends a line, reads the answer.
class MailboxClient : public app_test::LineClient {
 public:
  using LineClient::LineClient;
  // Reads exactly one answer, so that the next call starts at its own status line. Reading on is
  // limited to +OK, because an -ERR answer is a single line even for a command with a multi-line
  // answer, and waiting for an end mark would get nothing.
  std::string Ask(const std::string& line, bool multiLine) {
    Send(line);
    std::string status = Read("\r\n");
    if (multiLine && status.rfind("+OK", 0) == 0) {
      // The end mark normally follows a line end, so the search includes that CR LF; otherwise a
      // text line ending in a dot would stop it early. An empty body has no such line, and its
      // mark comes right after the status line already read.
      status += Pending().rfind(".\r\n", 0) == 0 ? Read(".\r\n") : Read("\r\n.\r\n");
    }
    return status;
  }
};

TEST(DemoMailboxServerTest, AnswersTheCommandsOfTheDemo) {
  const std::vector<app::DemoMessage> messages = app::DemoMessages();
  app::DemoMailboxServer server(messages);
  std::string error;
  ASSERT_EQ(server.Start(&error), ERR_OK) << error;
  MailboxClient client(server.Port());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Read("\r\n"), "+OK pop3guard demo mailbox ready\r\n");

  size_t total = 0;
  std::string list = "+OK 4 messages\r\n";
  std::string uidl = "+OK 4 messages\r\n";
  for (size_t i = 0; i < messages.size(); ++i) {
    // The sizes announced are those of the plain text. The dots added for the wire and the end
    // mark are not counted.
    total += messages[i].plain.size();
    list += std::to_string(i + 1) + " " + std::to_string(messages[i].plain.size()) + "\r\n";
    uidl += std::to_string(i + 1) + " " + messages[i].uidl + "\r\n";
  }
  struct Case {
    std::string command;
    bool multiLine;
    std::string answer;
  };
  // The order matters, as all commands share one connection: STAT is refused before login, USER
  // and PASS open the mailbox, and QUIT must come last. With four messages numbered from 1, 0 and
  // 5 are the nearest numbers outside the range.
  const Case cases[] = {
      {"STAT\r\n", false, "-ERR log in first\r\n"},  // before logging in
      {"CAPA\r\n", true, "+OK capability list follows\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n"},
      {"user demo\r\n", false, "+OK send your password\r\n"},
      {"PASS secret\r\n", false, "+OK mailbox open, 4 messages\r\n"},
      {"STAT\r\n", false, "+OK 4 " + std::to_string(total) + "\r\n"},
      {"LIST\r\n", true, list + ".\r\n"},
      {"UIDL\r\n", true, uidl + ".\r\n"},
      {"LIST 3\r\n", false, "+OK 3 " + std::to_string(messages[2].plain.size()) + "\r\n"},
      {"UIDL 2\r\n", false, "+OK 2 " + messages[1].uidl + "\r\n"},
      {"LIST 5\r\n", false, "-ERR no such message\r\n"},
      {"RETR 0\r\n", false, "-ERR no such message\r\n"},
      {"RETR 2\r\n", true,
       "+OK " + std::to_string(messages[1].plain.size()) + " octets\r\n" +
           app::DotStuff(messages[1].plain)},
      {"NOOP\r\n", false, "+OK\r\n"},
      {"XYZZY\r\n", false, "-ERR unknown command\r\n"},
      {"QUIT\r\n", false, "+OK demo mailbox signing off\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(client.Ask(c.command, c.multiLine), c.answer);
  }
  // TOP n 0: the header block and the blank line.
  MailboxClient second(server.Port());
  // The first session ended with QUIT, so this one has to log in again. The greeting is read
  // first; left unread, it would be taken for the answer to USER and shift every later answer by
  // one.
  second.Read("\r\n");
  second.Ask("USER a\r\n", false);
  second.Ask("PASS b\r\n", false);
  const std::string& plain = messages[0].plain;
  // The 4 is the length of the CR LF CR LF found, which keeps the blank line after the headers in
  // the expected text.
  EXPECT_EQ(second.Ask("TOP 1 0\r\n", true),
            "+OK top of message follows\r\n" +
                app::DotStuff(plain.substr(0, plain.find("\r\n\r\n") + 4)));
  // The password is never kept.
  for (const std::string& command : server.Commands()) {
    // Looks for the password sent by the first session. The one-letter password of the second
    // would match unrelated commands and is not searched for.
    EXPECT_EQ(command.find("secret"), std::string::npos);
  }
  server.Stop();
}

TEST(LoggerTest, TimestampFormat) {
  EXPECT_TRUE(std::regex_match(app::Logger::Timestamp(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4})")));
  app::Logger quiet(false);
  quiet.Line("a\tb");
  EXPECT_TRUE(std::regex_match(quiet.Kept(), std::regex(R"(.{29} pop3guard: a b\n)")));
}

}  // namespace
}  // namespace app_test
