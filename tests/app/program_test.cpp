// The pop3guard program itself: its error lines, serving through the real
// plug-in, and the stop on SIGINT and SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "app/demo_mailbox_server.h"
#include "checker/antivirus_test_string.h"
#include "line_client.h"
#include "program_run.h"

#ifndef POP3GUARD_PATH
#error "POP3GUARD_PATH names the program under test"
#endif

namespace app_test {
namespace {

// An upper bound for a stuck program, not a delay: the waits return as soon as their condition
// holds.
constexpr std::chrono::seconds kWait(60);
// Sent as the real password in the session below, then searched for in the log by ExpectCleanLog.
constexpr char kPassword[] = "pw-never-logged";

// A bound, listening socket on 127.0.0.1 (any port), closed at the end.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port is 0 and bind lets the kernel choose a free one. getsockname
    // then reads the chosen number back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

uint16_t UnusedPort() {
  uint16_t port = 0;
  {
    // The inner block closes the socket before the port is returned, so a connection to that port
    // finds no listener of ours. Nothing reserves the number afterwards.
    Listener listener;
    port = listener.Port();
  }
  return port;
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The port from pop3guard's "listening on ... (port N)" line, 0 if none.
uint16_t ListeningPort(ProgramRun& run) {
  const std::string line = run.WaitForLine("listening on", kWait);
  std::smatch match;
  // The parentheses are matched literally and the inner group captures the digits: "(port 40123)"
  // gives 40123. When WaitForLine times out its empty answer does not match, and the caller gets
  // 0.
  if (!std::regex_search(line, match, std::regex(R"(\(port (\d+)\))"))) {
    return 0;
  }
  return static_cast<uint16_t>(std::stoi(match[1]));
}

class Client : public app_test::LineClient {
 public:
  using LineClient::LineClient;
  // The default end suits one-line replies. A multi-line reply such as RETR's needs "\r\n.\r\n",
  // or Read would stop after the status line and leave the message for the next Ask.
  std::string Ask(const std::string& line, const std::string& end = "\r\n") {
    Send(line);
    return Read(end);
  }
};

// Every line is "YYYY-MM-DD HH:MM:SS.mmm +ZZZZ pop3guard: ..." and no line shows
// the password or message text.
void ExpectCleanLog(const std::vector<std::string>& lines) {
  const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} pop3guard: .+)");
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find("Lunch"), std::string::npos) << line;
    EXPECT_EQ(line.find("Hello,"), std::string::npos) << line;
  }
}

TEST(ProgramTest, HelpTellsTheCommands) {
  ProgramRun run(POP3GUARD_PATH, {"--help"});
  ASSERT_TRUE(run.Started());
  // Wait comes before Stdout: once it has returned the exit code after both pipes closed, the help
  // text is complete.
  EXPECT_EQ(run.Wait(kWait), 0);
  EXPECT_NE(run.Stdout().find("pop3guard serve --upstream HOST:PORT"), std::string::npos);
  EXPECT_NE(run.Stdout().find("pop3guard demo"), std::string::npos);
}

TEST(ProgramTest, StartUpErrorsAreOneClearLine) {
  app::DemoMailboxServer mailbox(app::DemoMessages());
  std::string error;
  ASSERT_EQ(mailbox.Start(&error), ERR_OK) << error;
  Listener busy;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string line;
  };
  const Case cases[] = {
      {"bad arguments",
       {"serve", "--upstream", Loopback(mailbox.Port()), "--bogus"},
       2,
       "pop3guard: unknown option '--bogus' (see pop3guard --help)"},
      {"bad address",
       {"serve", "--listen", "127.0.0.1:0", "--upstream", "nowhere"},
       1,
       "error: bad --upstream: 'nowhere' is not HOST:PORT"},
      {"port in use",
       {"serve", "--listen", Loopback(busy.Port()), "--upstream", Loopback(mailbox.Port())},
       1,
       "error: cannot listen on " + Loopback(busy.Port()) + ": address already in use"},
      {"plug-in missing",
       {"serve", "--listen", "127.0.0.1:0", "--upstream", Loopback(mailbox.Port()), "--plugin",
        "/nonexistent/libnothing.so"},
       1,
       "error: cannot load the plug-in /nonexistent/libnothing.so: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(POP3GUARD_PATH, c.args);
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(kWait), c.exitCode);
    const std::vector<std::string> lines = run.StderrLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
}

// A server that is down at start is no start-up error: the program serves
// (its clients are told) and tries the server again.
TEST(ProgramTest, AnUnreachableUpstreamIsAWarningNotAnExit) {
  const std::string gone = Loopback(UnusedPort());
  ProgramRun run(POP3GUARD_PATH, {"serve", "--listen", "127.0.0.1:0", "--upstream", gone});
  ASSERT_TRUE(run.Started());
  EXPECT_NE(run.WaitForLine("warning: cannot reach the upstream server " + gone, kWait), "");
  const uint16_t port = ListeningPort(run);
  ASSERT_NE(port, 0);
  {
    Client client(port);
    EXPECT_EQ(client.Read("\r\n"), "-ERR [SYS/TEMP] pop3guard cannot reach the mail server\r\n");
  }
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(kWait), 0);
}

TEST(ProgramTest, ServesAndStopsOnSignals) {
  app::DemoMailboxServer mailbox(app::DemoMessages());
  std::string error;
  ASSERT_EQ(mailbox.Start(&error), ERR_OK) << error;
  const std::vector<app::DemoMessage> messages = app::DemoMessages();
  // Each signal gets a new process, while the demo mailbox serves both rounds.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ProgramRun run(POP3GUARD_PATH, {"serve", "--listen", "127.0.0.1:0", "--upstream",
                                    Loopback(mailbox.Port()), "--trace-level", "400"});
    ASSERT_TRUE(run.Started());
    // The program was told to listen on port 0, so its real port is known just from its log.
    // Waiting for that line also makes sure that it accepts connections before the client dials.
    const uint16_t port = ListeningPort(run);
    ASSERT_NE(port, 0);
    {
      Client client(port);
      EXPECT_EQ(client.Read("\r\n"), "+OK pop3guard demo mailbox ready\r\n");
      EXPECT_EQ(client.Ask("USER demo\r\n"), "+OK send your password\r\n");
      EXPECT_EQ(client.Ask("PASS " + std::string(kPassword) + "\r\n"),
                "+OK mailbox open, 4 messages\r\n");
      // The octet count is that of the plain message, whereas the body is compared dot-stuffed: a
      // line starting with "." travels with one more dot, which the count leaves out.
      EXPECT_EQ(client.Ask("RETR 1\r\n", "\r\n.\r\n"),
                "+OK " + std::to_string(messages[0].plain.size()) + " octets\r\n" +
                    app::DotStuff(messages[0].plain));
      // The infected one is replaced.
      const std::string infected = client.Ask("RETR 4\r\n", "\r\n.\r\n");
      EXPECT_EQ(infected.find(checker::AntivirusTestString()), std::string::npos);
      EXPECT_NE(infected.find("Subject: Invoice attached"), std::string::npos);
      // This session stays open across the signal: the stop ends it.
      run.Signal(signal);
      // Wait gives -1 for a child killed by a signal, so 0 shows that the program caught it and
      // exited by itself.
      EXPECT_EQ(run.Wait(kWait), 0);
      EXPECT_EQ(client.Read("\r\n").rfind("(closed)", 0), 0u);
    }
    // Copied after the exit, so the list is whole and its last entry is the program's final line.
    const std::vector<std::string> lines = run.StderrLines();
    ExpectCleanLog(lines);
    // Standard error has closed by now, so these calls answer from the collected lines at once,
    // found or not, without spending kWait.
    EXPECT_FALSE(run.WaitForLine("trace 400: pop3 Stop request processed", kWait).empty());
    EXPECT_FALSE(
        run.WaitForLine(signal == SIGINT ? "got SIGINT, stopping" : "got SIGTERM, stopping", kWait)
            .empty());
    EXPECT_FALSE(run.WaitForLine("check: ", kWait).empty());
    // "stopped" has 7 characters, hence the 7 taken from the end of the last line.
    EXPECT_EQ(lines.back().substr(lines.back().size() - 7), "stopped");
  }
}

}  // namespace
}  // namespace app_test
