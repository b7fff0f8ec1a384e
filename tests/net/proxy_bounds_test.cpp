// The TCP front end's bounds: the largest number of sessions, the server's
// answer time-out, the idle time-out and cutting sessions off at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/host.h"
#include "monitor/traffic_monitor.h"
#include "net/tcp_proxy.h"
#include "tests/monitor/plugin_harness.h"
#include "tests/net/test_sockets.h"

namespace monitor_test {
namespace {

using net::ProxyOptions;
using net::TcpProxy;
using std::chrono::milliseconds;

// Greets and then reads whatever comes, never answering.
void SilentServer(int fd) {
  // A failed send means the proxy has already closed this connection, so there is nothing left to
  // serve.
  if (!SendText(fd, "+OK silent\r\n")) {
    return;
  }
  char buffer[256];
  // The commands are read and thrown away rather than left in the socket, so the sender never
  // blocks on a full buffer. The loop ends when read gives 0 (connection closed) or -1.
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Greets, then answers every line with "+OK".
void AnsweringServer(int fd) {
  if (!SendText(fd, "+OK ready\r\n")) {
    return;
  }
  for (;;) {
    const std::string line = ReadUntil(fd, "\n");
    // ReadUntil can come back without the newline, so an empty or partial line counts as the end
    // of the connection and gets no answer.
    if (line.empty() || line.back() != '\n' || !SendText(fd, "+OK\r\n")) {
      return;
    }
  }
}

// Runs a real proxy on loopback between a client socket and a TestUpstream that plays the server.
// A test calls MakeMonitor first, because TcpProxy takes the raw pointer from monitor_, then
// builds the upstream, whose address OptionsFor resolves, and then starts the proxy. Results are
// checked from the client's socket, from the monitor's sessions and from the lines the monitor
// logged.
class ProxyBoundsTest : public ::testing::Test {
 protected:
  // A relaying monitor (no handler is loaded here) with the given clocks.
  void MakeMonitor(milliseconds answer, milliseconds idle) {
    monitor::MonitorOptions options;
    options.relayUnclaimed = true;
    // The tests pass 0 for a clock that is to play no part, so that a session can only be ended by
    // the other one.
    options.serverReplyTimeout = answer;
    options.idleTimeout = idle;
    // These names come back in parentheses in the logged reason, as in "300 ms
    // (--server-reply-timeout)", and the tests search for them.
    options.serverReplyTimeoutSetting = "--server-reply-timeout";
    options.idleTimeoutSetting = "--idle-timeout";
    monitor_ = std::make_unique<monitor::TrafficMonitor>(
        host_,
        [this](const std::string& line) {
          // Lines can arrive from other threads while the test thread searches the log, so both
          // sides take logMutex_.
          std::lock_guard<std::mutex> lock(logMutex_);
          log_.push_back(line);
        },
        options);
  }
  ProxyOptions OptionsFor(const TestUpstream& upstream) {
    ProxyOptions options;
    std::string error;
    // Port 0 lets the system pick a free port, so tests must ask ListenPort() after Start. EXPECT
    // is used because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(net::ResolveAddress("127.0.0.1:0", true, &options.listen, &error), ERR_OK);
    EXPECT_EQ(net::ResolveAddress(upstream.Address(), false, &options.upstream, &error), ERR_OK);
    options.connectTimeoutMs = 5000;
    options.maxSessionsSetting = "--max-sessions";
    return options;
  }
  // Looks for a part of a line, since the whole line may hold more than the reason.
  bool Logged(const std::string& part) const {
    std::lock_guard<std::mutex> lock(logMutex_);
    for (const std::string& line : log_) {
      if (line.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  framework::Host host_;
  mutable std::mutex logMutex_;
  std::vector<std::string> log_;
  // Declared last and so destroyed first: its log callback uses log_ and logMutex_, which must
  // still exist while the monitor does.
  std::unique_ptr<monitor::TrafficMonitor> monitor_;
};

TEST_F(ProxyBoundsTest, TimeOutsEndTheSession) {
  // One session per row. The last row sets both clocks: the command is answered, so the shorter
  // 200 ms answer clock must stop and the 400 ms idle clock must be the one that ends the session.
  struct Case {
    const char* name;
    milliseconds answer;
    milliseconds idle;
    TestUpstream::Serve server;
    const char* command;  // sent after the greeting (none when empty)
    const char* logged;   // in the session's end line
  };
  const Case cases[] = {
      {"unanswered command", milliseconds(300), milliseconds(0), &SilentServer, "NOOP\r\n",
       "the server sent no answer for 300 ms (--server-reply-timeout)"},
      {"idle session", milliseconds(0), milliseconds(300), &AnsweringServer, "",
       "neither side sent anything for 300 ms (--idle-timeout)"},
      {"idle after an answer", milliseconds(200), milliseconds(400), &AnsweringServer, "NOOP\r\n",
       "neither side sent anything for 400 ms (--idle-timeout)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeMonitor(c.answer, c.idle);
    TestUpstream upstream(c.server);
    TcpProxy proxy(monitor_.get(), OptionsFor(upstream));
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    ASSERT_GE(client, 0);
    // The greetings of the two servers differ after "+OK"; rfind from position 0 gives 0 only when
    // the text starts with it.
    EXPECT_EQ(ReadUntil(client, "\r\n").rfind("+OK", 0), 0u);
    if (*c.command != '\0') {
      SendText(client, c.command);
    }
    EXPECT_TRUE(WaitForEnd(client));
    close(client);
    // The log is searched after Stop, so the check does not depend on the end line being written
    // before the client sees its socket close.
    proxy.Stop();
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    monitor_.reset();
    // The next case starts with an empty log, so a line from this one cannot satisfy its check.
    log_.clear();
  }
}

// Out of descriptors, a failed accept is not tried again at once: over the
// life of a session that ends at its idle time-out the accepting thread
// tries a handful of times (one per pause), logs the shortage once, and
// serves again once descriptors are back.
TEST_F(ProxyBoundsTest, OutOfDescriptorsTheAcceptLoopBacksOff) {
  MakeMonitor(milliseconds(0), milliseconds(600));
  TestUpstream upstream(&AnsweringServer);
  ProxyOptions options = OptionsFor(upstream);
  std::atomic<bool> shortage{false};
  std::atomic<int> failed{0};
  options.accept = [&](int listenFd, int stopFd) {
    if (!shortage.load()) {
      return net::AcceptUnlessStopped(listenFd, stopFd);
    }
    ++failed;
    net::AcceptResult result;
    result.error = EMFILE;
    return result;
  };
  TcpProxy proxy(monitor_.get(), options);
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int idle = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(idle, 0);
  EXPECT_EQ(ReadUntil(idle, "\r\n"), "+OK ready\r\n");
  // The accepting thread may already wait in the real accept: this client
  // is then taken by it, and the shortage begins with the next one.
  shortage = true;
  const int taken = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(taken, 0);
  const int waiting = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(waiting, 0);
  EXPECT_TRUE(WaitForEnd(idle));
  const int attempts = failed.load();
  close(idle);
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, 600 / 250 + 4) << "the accept loop spun";
  shortage = false;
  EXPECT_EQ(ReadUntil(waiting, "\r\n"), "+OK ready\r\n");
  close(waiting);
  close(taken);
  proxy.Stop();
  std::lock_guard<std::mutex> lock(logMutex_);
  int shortageLines = 0;
  int againLines = 0;
  for (const std::string& line : log_) {
    shortageLines += line.find("clients: cannot accept a connection: ") == 0 ? 1 : 0;
    againLines += line.find("clients: accepting again after ") == 0 ? 1 : 0;
  }
  EXPECT_EQ(shortageLines, 1);
  EXPECT_EQ(againLines, 1);
}

// Through the real plug-in: a server that stops in the middle of an answer
// is held to the server-reply time-out (the idle one is far away), and
// nothing of the unfinished answer but its status line reaches the client.
TEST(ProxyBoundsPluginTest, AnAnswerThatStopsHalfWayEndsAtTheServerReplyTimeout) {
  struct Case {
    const char* name;
    const char* sent;       // the server's answer to RETR, then silence
    const char* delivered;  // what the client gets of it
  };
  const Case cases[] = {
      {"half a body", "+OK 80 octets\r\nSubject: half\r\n\r\nthe first half of ",
       "+OK 80 octets\r\n"},
      {"a body cut after a line end", "+OK\r\nSubject: half\r\n\r\nline\r\n", "+OK\r\n"},
      // No byte of the body: the keep-alive line the client gets after 10 s
      // shows that the handler waits for it.
      {"a status line alone", "+OK 80 octets\r\n", "+OK 80 octets\r\nX-Quarnivex: Checking \r\n"},
      // Held while it may still end; its start is let go as the session ends.
      {"half a status line", "+OK 80 oct", "+OK 80 oct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex logMutex;
    std::vector<std::string> log;
    PluginHarness::Options harnessOptions;
    harnessOptions.checker.passAll = true;
    harnessOptions.monitor.serverReplyTimeout = milliseconds(300);
    harnessOptions.monitor.serverReplyTimeoutSetting = "--server-reply-timeout";
    harnessOptions.monitor.idleTimeout = milliseconds(600000);
    harnessOptions.monitor.idleTimeoutSetting = "--idle-timeout";
    harnessOptions.log = [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log.push_back(line);
    };
    PluginHarness harness(harnessOptions);
    ASSERT_EQ(harness.Error(), "");
    TestUpstream upstream([&c](int fd) {
      if (!SendText(fd, "+OK ready\r\n")) {
        return;
      }
      for (const char* answer : {"+OK\r\n", "+OK\r\n", c.sent}) {
        const std::string line = ReadUntil(fd, "\n");
        if (line.empty() || !SendText(fd, answer)) {
          return;
        }
      }
      char buffer[256];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    ProxyOptions options;
    std::string error;
    ASSERT_EQ(net::ResolveAddress("127.0.0.1:0", true, &options.listen, &error), ERR_OK);
    ASSERT_EQ(net::ResolveAddress(upstream.Address(), false, &options.upstream, &error), ERR_OK);
    TcpProxy proxy(&harness.Monitor(), options);
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    ASSERT_GE(client, 0);
    EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK ready\r\n");
    SendText(client, "USER bob\r\n");
    EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK\r\n");
    SendText(client, "PASS x\r\n");
    EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK\r\n");
    SendText(client, "RETR 1\r\n");
    // Everything until the session is ended.
    EXPECT_EQ(ReadUntil(client, "(never)"), c.delivered);
    close(client);
    proxy.Stop();
    std::lock_guard<std::mutex> lock(logMutex);
    bool named = false;
    for (const std::string& line : log) {
      named = named || line.find(
                           "ended (the server sent nothing for 300 ms in the middle of an "
                           "answer (--server-reply-timeout))") != std::string::npos;
    }
    EXPECT_TRUE(named);
  }
}

TEST_F(ProxyBoundsTest, AClientThatKeepsSendingDoesNotHoldTheAnswerClockOff) {
  MakeMonitor(milliseconds(300), milliseconds(0));
  TestUpstream upstream(&SilentServer);
  TcpProxy proxy(monitor_.get(), OptionsFor(upstream));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(client, 0);
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK silent\r\n");
  // A command every 20 ms, none answered: the session ends all the same.
  bool ended = false;
  // At 20 ms a turn, 1500 turns give the session about 30 seconds to end. A clock restarted by
  // each command would never get from 20 ms to 300 ms. A failed send also counts as the end.
  for (int i = 0; i < 1500 && !ended; ++i) {
    ended = !SendText(client, "NOOP\r\n") || WaitForEnd(client, milliseconds(20));
  }
  EXPECT_TRUE(ended);
  close(client);
  proxy.Stop();
  EXPECT_TRUE(Logged("the server sent no answer for 300 ms (--server-reply-timeout)"));
}

TEST_F(ProxyBoundsTest, AnsweredCommandsKeepTheSessionGoing) {
  MakeMonitor(milliseconds(300), milliseconds(0));
  // A slow server: every answer takes 100 ms, within the time-out.
  TestUpstream upstream([](int fd) {
    if (!SendText(fd, "+OK ready\r\n")) {
      return;
    }
    for (;;) {
      const std::string line = ReadUntil(fd, "\n");
      if (line.empty() || line.back() != '\n') {
        return;
      }
      // Five such answers take at least 500 ms, well past the 300 ms time-out, so the session
      // survives only if each answer stops the clock.
      std::this_thread::sleep_for(milliseconds(100));
      if (!SendText(fd, "+OK\r\n")) {
        return;
      }
    }
  });
  TcpProxy proxy(monitor_.get(), OptionsFor(upstream));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(client, 0);
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK ready\r\n");
  // Longer together than the time-out, each answered within it.
  for (int i = 0; i < 5; ++i) {
    SendText(client, "NOOP\r\n");
    EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK\r\n");
  }
  // The session must still be open here, before the client closes its end.
  EXPECT_EQ(monitor_->OpenSessionCount(), 1u);
  close(client);
  proxy.Stop();
}

TEST_F(ProxyBoundsTest, ClientsBeyondTheLimitAreTurnedAway) {
  MakeMonitor(milliseconds(0), milliseconds(0));
  TestUpstream upstream(&AnsweringServer);
  ProxyOptions options = OptionsFor(upstream);
  options.maxSessions = 2;
  TcpProxy proxy(monitor_.get(), options);
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  int served[2];
  for (int& fd : served) {
    fd = ConnectLoopback(proxy.ListenPort());
    ASSERT_GE(fd, 0);
    // Waiting for the greeting shows that this client's session is up, so both places are taken
    // before the third client connects.
    EXPECT_EQ(ReadUntil(fd, "\r\n"), "+OK ready\r\n");
  }
  const int third = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(third, 0);
  const std::string refusal = ReadUntil(third, "\r\n");
  EXPECT_EQ(refusal.rfind("-ERR ", 0), 0u) << refusal;
  EXPECT_TRUE(WaitForEnd(third));
  close(third);
  // Checked before the retries below, which may be turned away too and raise the count.
  EXPECT_EQ(proxy.RefusedConnections(), 1u);
  EXPECT_TRUE(Logged("turned away, already serving the most sessions allowed, 2 (--max-sessions)"));
  // Once one ends, a new client is served again.
  close(served[0]);
  // The proxy learns of the close in its own time, so new clients are tried until one gets the
  // server's greeting. Until then only a refusal is accepted as the first line.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 10000) << "no client was served again";
    const int next = ConnectLoopback(proxy.ListenPort());
    ASSERT_GE(next, 0);
    const std::string first = ReadUntil(next, "\r\n");
    close(next);
    if (first == "+OK ready\r\n") {
      break;
    }
    ASSERT_EQ(first.rfind("-ERR ", 0), 0u) << first;  // the first may not be gone yet
  }
  close(served[1]);
  proxy.Stop();
}

TEST_F(ProxyBoundsTest, AbortShutsASessionDownWithItsReason) {
  MakeMonitor(milliseconds(0), milliseconds(0));
  TestUpstream upstream(&AnsweringServer);
  TcpProxy proxy(monitor_.get(), OptionsFor(upstream));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(client, 0);
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK ready\r\n");
  // The shared pointers keep the session object alive after it ends, so its end can still be
  // waited for and its reason read.
  std::vector<std::shared_ptr<monitor::MonitorSession>> sessions = monitor_->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  sessions[0]->Abort("cut off for the test");
  EXPECT_TRUE(WaitForEnd(client));
  // EndReason is read only once the session has ended. Both clocks are 0 here, so the reason must
  // come from Abort.
  EXPECT_TRUE(sessions[0]->WaitEnded(kSocketWait));
  EXPECT_EQ(sessions[0]->EndReason(), "cut off for the test");
  close(client);
  proxy.Stop();
}

}  // namespace
}  // namespace monitor_test
