// The TCP front end with real loopback sockets.
#include "net/tcp_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/host.h"
#include "tests/content/transform_model.h"
#include "tests/monitor/fake_handler.h"
#include "tests/monitor/plugin_harness.h"
#include "tests/monitor/pop3_script.h"
#include "tests/net/test_sockets.h"

namespace monitor_test {
namespace {

// These tests run the proxy without a protocol handler: the monitor relays
// the sessions nobody claims.
monitor::MonitorOptions RelayingMonitor() {
  monitor::MonitorOptions options;
  options.relayUnclaimed = true;
  return options;
}

using net::ProxyOptions;
using net::TcpProxy;

// Listening on port 0 lets the kernel choose a free port, which the tests read back with
// ListenPort() once Start has succeeded. A failed lookup is reported by EXPECT, so the options are
// returned either way.
ProxyOptions OptionsFor(const std::string& upstream) {
  ProxyOptions options;
  std::string error;
  EXPECT_EQ(net::ResolveAddress("127.0.0.1:0", true, &options.listen, &error), ERR_OK);
  EXPECT_EQ(net::ResolveAddress(upstream, false, &options.upstream, &error), ERR_OK) << error;
  options.connectTimeoutMs = 5000;
  return options;
}

// Greets, then answers every line with "+OK " and the line.
void EchoServer(int fd) {
  if (!SendText(fd, "+OK echo ready\r\n")) {
    return;
  }
  for (;;) {
    const std::string line = ReadUntil(fd, "\n");
    // ReadUntil hands back what it has when the peer ends or the wait runs out, so a text without
    // a closing LF means there will be no more commands. Returning lets the upstream's destructor
    // join this thread.
    if (line.empty() || line.back() != '\n') {
      return;
    }
    if (!SendText(fd, "+OK " + line)) {
      return;
    }
  }
}

// Polls `done` until it holds, up to a generous time-out.
template <typename Done>
bool SpinUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts the entries of /proc/self/fd. The descriptor that the iterator itself holds open is
// counted too, but equally in each call, so two results can be compared.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A server that offers STLS and PIPELINING: greeting, then "+OK" to every
// line but CAPA (a listing sent in pieces cut inside the removed names) and
// QUIT. Every line it got goes to *lines.
void ServeCapabilities(int fd, std::mutex* mutex, std::vector<std::string>* lines) {
  if (!SendText(fd, "+OK ready\r\n")) {
    return;
  }
  for (;;) {
    const std::string line = ReadUntil(fd, "\n");
    if (line.empty() || line.back() != '\n') {
      return;
    }
    {
      // The lines are written on the upstream's serving thread and compared on the test's thread,
      // so both sides take the mutex. The line is stored before its answer goes out: a client that
      // has read the answer knows the line is in the list.
      std::lock_guard<std::mutex> lock(*mutex);
      lines->push_back(line);
    }
    if (line == "CAPA\r\n") {
      // Each piece is a send of its own, so the proxy may read "ST" and "LS", or "PIPELI" and
      // "NING", separately. Matching the names within single reads would then let them through.
      SendText(fd, "+OK list follows\r\nTOP\r\nST");
      SendText(fd, "LS\r\nUSER\r\nPIPELI");
      SendText(fd, "NING\r\nUIDL\r\n.\r\n");
    } else if (line == "QUIT\r\n") {
      SendText(fd, "+OK bye\r\n");
      return;
    } else {
      SendText(fd, "+OK\r\n");
    }
  }
}

// A dialogue through `monitor` with a client that asks for STLS: it gets
// "-ERR" from the proxy, CAPA lists neither STLS nor PIPELINING, and the
// dialogue goes on; the server never sees the STLS.
void CheckStlsAndCapa(monitor::TrafficMonitor* monitor) {
  // The mutex and the list are declared before the upstream because its threads use both; locals
  // go in reverse order, so the upstream has joined its threads before these two disappear.
  std::mutex mutex;
  std::vector<std::string> lines;
  TestUpstream upstream([&](int fd) { ServeCapabilities(fd, &mutex, &lines); });
  TcpProxy proxy(monitor, OptionsFor(upstream.Address()));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(client, 0);
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK ready\r\n");
  SendText(client, "USER bob\r\n");
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK\r\n");
  SendText(client, "PASS x\r\n");
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK\r\n");
  // The command is cut in two, so the proxy has to recognise STLS across reads and must not pass
  // on a lone "ST".
  SendText(client, "ST");
  SendText(client, "LS\r\n");
  const std::string refusal = ReadUntil(client, "\r\n");
  EXPECT_EQ(refusal.rfind("-ERR ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("STLS"), std::string::npos) << refusal;
  SendText(client, "CAPA\r\n");
  // The other lines keep their order and the closing dot stays: of TOP, STLS, USER, PIPELINING and
  // UIDL the client gets TOP, USER and UIDL.
  EXPECT_EQ(ReadUntil(client, "\r\n.\r\n"), "+OK list follows\r\nTOP\r\nUSER\r\nUIDL\r\n.\r\n");
  SendText(client, "NOOP\r\n");
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK\r\n");
  SendText(client, "QUIT\r\n");
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK bye\r\n");
  EXPECT_TRUE(WaitForEnd(client));
  close(client);
  proxy.Stop();
  std::lock_guard<std::mutex> lock(mutex);
  // The whole list is compared, so a stray part of STLS or a command sent twice would show up as
  // well. CAPA is in it because the server itself answers that command; only its listing is
  // changed on the way back.
  const std::vector<std::string> expected = {"USER bob\r\n", "PASS x\r\n", "CAPA\r\n", "NOOP\r\n",
                                             "QUIT\r\n"};
  EXPECT_EQ(lines, expected);
}

// A message whose lines begin like the capabilities the filter removes: it
// must reach the client byte for byte (no fix-up applies to it).
const std::string kCapsMessageWire =
    "From: a@example.org\r\nSubject: caps\r\n\r\nSTLS is a line\r\nPIPELINING too\r\n"
    "stls\r\n.\r\n";
const std::string kCapsRetrAnswer =
    "+OK " + std::to_string(kCapsMessageWire.size() - 3) + " octets\r\n" + kCapsMessageWire;
const std::string kListing = "+OK list follows\r\nTOP\r\nSTLS\r\nUSER\r\nPIPELINING\r\n.\r\n";
const std::string kFilteredListing = "+OK list follows\r\nTOP\r\nUSER\r\n.\r\n";
const std::string kStlsAnswer = "-ERR STLS is not available through pop3guard\r\n";

// Greets, then answers each line it reads by the line: RETR 1 with
// kCapsRetrAnswer, LIST with a listing whose lines begin STLS and
// PIPELINING, CAPA with kListing, AUTH PLAIN with a continuation, QUIT, and
// everything else with "+OK". Every line it got goes to *lines.
void ServeAnswers(int fd, std::mutex* mutex, std::vector<std::string>* lines) {
  if (!SendText(fd, "+OK ready\r\n")) {
    return;
  }
  std::string received;  // pipelined lines come in one read
  for (;;) {
    size_t end = received.find('\n');
    while (end == std::string::npos) {
      const std::string more = ReadUntil(fd, "\n");
      if (more.empty()) {
        return;
      }
      received += more;
      end = received.find('\n');
    }
    const std::string line = received.substr(0, end + 1);
    received.erase(0, end + 1);
    {
      std::lock_guard<std::mutex> lock(*mutex);
      lines->push_back(line);
    }
    std::string answer = "+OK\r\n";
    if (line == "RETR 1\r\n") {
      answer = kCapsRetrAnswer;
    } else if (line == "LIST\r\n") {
      answer = "+OK 2 messages\r\n1 STLS\r\nPIPELINING 2\r\n.\r\n";
    } else if (line == "CAPA\r\n") {
      answer = kListing;
    } else if (line == "AUTH PLAIN\r\n") {
      answer = "+ \r\n";
    } else if (line == "QUIT\r\n") {
      SendText(fd, "+OK bye\r\n");
      return;
    }
    if (!SendText(fd, answer)) {
      return;
    }
  }
}

// A pipelined run through the whole proxy: the client's writes, each with
// what it must then receive (in full, in order).
struct PipelinedRun {
  const char* name;
  std::vector<std::pair<std::string, std::string>> exchanges;
  std::vector<std::string> serverLines;  // what the server must get
};

const PipelinedRun kPipelinedRuns[] = {
    {"RETR and CAPA in one write",
     {{"RETR 1\r\nCAPA\r\n", kCapsRetrAnswer + kFilteredListing}},
     {"RETR 1\r\n", "CAPA\r\n"}},
    {"LIST and CAPA in one write",
     {{"LIST\r\nCAPA\r\n", "+OK 2 messages\r\n1 STLS\r\nPIPELINING 2\r\n.\r\n" + kFilteredListing}},
     {"LIST\r\n", "CAPA\r\n"}},
    {"CAPA and RETR in one write",
     {{"CAPA\r\nRETR 1\r\n", kFilteredListing + kCapsRetrAnswer}},
     {"CAPA\r\n", "RETR 1\r\n"}},
    {"CAPA twice in one write",
     {{"CAPA\r\nCAPA\r\n", kFilteredListing + kFilteredListing}},
     {"CAPA\r\n", "CAPA\r\n"}},
    {"an SASL exchange, then CAPA",
     {{"AUTH PLAIN\r\n", "+ \r\n"}, {"AGJvYgB4\r\n", "+OK\r\n"}, {"CAPA\r\n", kFilteredListing}},
     {"AUTH PLAIN\r\n", "AGJvYgB4\r\n", "CAPA\r\n"}},
    {"STLS pipelined behind RETR is answered after the message",
     {{"RETR 1\r\nSTLS\r\nNOOP\r\n", kCapsRetrAnswer + kStlsAnswer + "+OK\r\n"}},
     {"RETR 1\r\n", "NOOP\r\n"}},
    {"STLS twice, cut, behind CAPA",
     {{"CAPA\r\nST", ""},
      {"LS\r\nstls\r\nCAPA\r\n", kFilteredListing + kStlsAnswer + kStlsAnswer + kFilteredListing}},
     {"CAPA\r\n", "CAPA\r\n"}},
};

// Runs every pipelined run through `monitor`, each in a session of its own.
void CheckPipelinedRuns(monitor::TrafficMonitor* monitor) {
  for (const PipelinedRun& run : kPipelinedRuns) {
    SCOPED_TRACE(run.name);
    std::mutex mutex;
    std::vector<std::string> lines;
    TestUpstream upstream([&](int fd) { ServeAnswers(fd, &mutex, &lines); });
    TcpProxy proxy(monitor, OptionsFor(upstream.Address()));
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    ASSERT_GE(client, 0);
    EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK ready\r\n");
    SendText(client, "USER bob\r\nPASS x\r\n");
    EXPECT_EQ(ReadUntil(client, "+OK\r\n+OK\r\n"), "+OK\r\n+OK\r\n");
    for (const auto& [write, expected] : run.exchanges) {
      SendText(client, write);
      if (!expected.empty()) {
        EXPECT_EQ(ReadUntil(client, expected), expected) << "after " << write;
      }
    }
    SendText(client, "QUIT\r\n");
    EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK bye\r\n");
    EXPECT_TRUE(WaitForEnd(client));
    close(client);
    proxy.Stop();
    std::vector<std::string> expected = {"USER bob\r\n", "PASS x\r\n"};
    expected.insert(expected.end(), run.serverLines.begin(), run.serverLines.end());
    expected.emplace_back("QUIT\r\n");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(lines, expected);
  }
}

// Fixture with a host, a monitor that relays unclaimed sessions and a log the tests can search.
// Each test builds its own upstream first and its proxy second, so that the proxy is destroyed
// before the server it talks to.
class TcpProxyTest : public ::testing::Test {
 protected:
  // Returns a copy made under the lock that the log callback also takes, so LogHas can search it
  // without holding up whoever logs.
  std::vector<std::string> LogLines() const {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }
  bool LogHas(const std::string& text) const {
    for (const std::string& line : LogLines()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // The only open session (the client has seen traffic through it).
  std::shared_ptr<monitor::MonitorSession> OnlySession() {
    // Gives null for no session and also for several, so a test cannot pick the wrong one by
    // accident. The shared pointer keeps the session object usable after the monitor has dropped
    // it.
    std::vector<std::shared_ptr<monitor::MonitorSession>> sessions = monitor_.Sessions();
    return sessions.size() == 1 ? sessions[0] : nullptr;
  }

  // The order of the members matters: the monitor is built from the host and its callback writes
  // to the log under the mutex, so it comes last and is destroyed first.
  framework::Host host_;
  mutable std::mutex logMutex_;
  std::vector<std::string> log_;
  monitor::TrafficMonitor monitor_{host_,
                                   [this](const std::string& line) {
                                     std::lock_guard<std::mutex> lock(logMutex_);
                                     log_.push_back(line);
                                   },
                                   RelayingMonitor()};
};

TEST_F(TcpProxyTest, RelaysBothWays) {
  TestUpstream upstream(&EchoServer);
  TcpProxy proxy(&monitor_, OptionsFor(upstream.Address()));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(client, 0);
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK echo ready\r\n");
  ASSERT_TRUE(SendText(client, "USER bob\r\n"));
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK USER bob\r\n");
  close(client);
}

TEST_F(TcpProxyTest, EitherSideEndingEndsTheSession) {
  // One row for each way a session can end: which side ends it, and whether by an orderly close or
  // by a reset.
  struct Case {
    const char* name;
    bool clientEnds;  // else the server ends
    bool reset;       // an abortive close instead of an orderly one
  };
  const Case cases[] = {
      {"client half-close", true, false},
      {"client reset", true, true},
      {"server close", false, false},
      {"server reset", false, true},
  };
  // Nothing is left behind by a case: no descriptor, no host object.
  const size_t fds = OpenDescriptors();
  const size_t objects = host_.LiveObjectCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At the top of a round these two checks look at what the previous case left behind; the pair
    // after the loop does the same for the last case. All locals of a round, the upstream and the
    // proxy included, are gone by then.
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(host_.LiveObjectCount(), objects);
    // Declared before the upstream, whose serving thread sets it, so it outlives that thread.
    std::promise<bool> serverSawEnd;
    TestUpstream upstream([&](int fd) {
      SendText(fd, "+OK ready\r\n");
      if (c.clientEnds) {
        serverSawEnd.set_value(WaitForEnd(fd));
        return;
      }
      // Waiting for the command keeps the server from ending too early: the test sends STAT only
      // after it has got hold of the session.
      ReadUntil(fd, "\r\n");  // the client's command, then the server ends
      if (c.reset) {
        // Linger switched on with a time of 0 makes the later close send a reset instead of the
        // normal end of stream. The close itself happens in TestUpstream once this function
        // returns.
        const linger abortive = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      }
      serverSawEnd.set_value(true);
    });
    TcpProxy proxy(&monitor_, OptionsFor(upstream.Address()));
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    // The greeting has come through the proxy, so the session must exist by now and OnlySession
    // can find it.
    ASSERT_EQ(ReadUntil(client, "\r\n"), "+OK ready\r\n");
    std::shared_ptr<monitor::MonitorSession> session = OnlySession();
    ASSERT_NE(session, nullptr);
    if (c.clientEnds) {
      if (c.reset) {
        const linger abortive = {1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        close(client);
      } else {
        // Only the sending direction is closed. The client can still read, which is how it later
        // sees that the proxy closed its side.
        shutdown(client, SHUT_WR);
      }
    } else {
      SendText(client, "STAT\r\n");
    }
    EXPECT_TRUE(serverSawEnd.get_future().get());
    // The session is waited for through the pointer taken earlier, as the monitor may no longer
    // list it.
    EXPECT_TRUE(session->WaitEnded(kSocketWait));
    // After a client reset the descriptor is already closed, and its number may belong to another
    // file by now, so it must not be read or closed again. The other three cases still own it.
    if (!(c.clientEnds && c.reset)) {
      // The proxy closed the client's socket too.
      EXPECT_TRUE(WaitForEnd(client));
      close(client);
    }
    proxy.Stop();
    EXPECT_EQ(proxy.ActiveConnections(), 0u);
    EXPECT_EQ(monitor_.OpenSessionCount(), 0u);
  }
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(host_.LiveObjectCount(), objects);
}

TEST_F(TcpProxyTest, UnreachableUpstreamIsToldToTheClient) {
  TcpProxy proxy(&monitor_, OptionsFor("127.0.0.1:" + std::to_string(UnusedPort())));
  std::string error;
  EXPECT_EQ(proxy.CheckUpstream(&error), ERR_NOT_AVAILABLE);
  EXPECT_NE(error.find("cannot reach the upstream server 127.0.0.1:"), std::string::npos) << error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(client, 0);
  EXPECT_EQ(ReadUntil(client, "\r\n"),
            "-ERR [SYS/TEMP] pop3guard cannot reach the mail server\r\n");
  EXPECT_TRUE(WaitForEnd(client));
  close(client);
  proxy.Stop();
  EXPECT_TRUE(LogHas("cannot reach the upstream server"));
  EXPECT_EQ(monitor_.OpenSessionCount(), 0u);
}

TEST_F(TcpProxyTest, AnUpstreamKnownToBeDownIsNotTriedForEachClient) {
  TestUpstream upstream(&EchoServer);
  ProxyOptions options = OptionsFor("127.0.0.1:" + std::to_string(upstream.Port()));
  auto down = std::make_shared<std::atomic<bool>>(true);
  options.upstreamDown = down;
  TcpProxy proxy(&monitor_, options);
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  // Reachable, but taken for down: the client is told so at once.
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(client, 0);
  EXPECT_EQ(ReadUntil(client, "\r\n"),
            "-ERR [SYS/TEMP] pop3guard cannot reach the mail server\r\n");
  EXPECT_TRUE(WaitForEnd(client));
  close(client);
  EXPECT_TRUE(LogHas("could not be reached when last tried; told to try again later"));
  EXPECT_EQ(upstream.Accepted(), 0);
  proxy.Stop();
}

TEST_F(TcpProxyTest, ListeningOnAPortInUseFails) {
  TestUpstream upstream(&EchoServer);
  ProxyOptions options = OptionsFor(upstream.Address());
  std::string error;
  // The upstream's own address, on which it already listens, is used as the proxy's listening
  // address, so the bind has to fail.
  ASSERT_EQ(net::ResolveAddress(upstream.Address(), false, &options.listen, &error), ERR_OK);
  TcpProxy proxy(&monitor_, options);
  EXPECT_EQ(proxy.Start(&error), ERR_NOT_AVAILABLE);
  EXPECT_EQ(error, "cannot listen on " + upstream.Address() + ": address already in use");
}

TEST_F(TcpProxyTest, StopEndsRunningSessions) {
  TestUpstream upstream(&EchoServer);
  TcpProxy proxy(&monitor_, OptionsFor(upstream.Address()));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ConnectLoopback(proxy.ListenPort()));
    // Reading each greeting makes sure that all three sessions are running through to the server
    // before Stop is called; otherwise Stop might meet connections still being set up.
    ASSERT_EQ(ReadUntil(clients.back(), "\r\n"), "+OK echo ready\r\n");
  }
  proxy.Stop();
  for (int client : clients) {
    EXPECT_TRUE(WaitForEnd(client));
    close(client);
  }
  EXPECT_EQ(monitor_.OpenSessionCount(), 0u);
  // ConnectLoopback gives -1 when the connection is refused, so nothing listens on the port any
  // more.
  EXPECT_EQ(ConnectLoopback(proxy.ListenPort()), -1);
}

// A session's thread parks when the session ends and serves the next
// client: the accepting thread hands clients over and makes no thread while
// one is parked. Stop ends and joins the parked threads too.
TEST_F(TcpProxyTest, TheNextClientIsServedByAParkedThread) {
  TestUpstream upstream(&EchoServer);
  TcpProxy proxy(&monitor_, OptionsFor(upstream.Address()));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const int client = ConnectLoopback(proxy.ListenPort());
    ASSERT_GE(client, 0);
    ASSERT_EQ(ReadUntil(client, "\r\n"), "+OK echo ready\r\n");
    ASSERT_TRUE(SendText(client, "QUIT\r\n"));
    EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK QUIT\r\n");
    close(client);
    ASSERT_TRUE(SpinUntil([&] { return proxy.ParkedConnectionThreads() == 1; }));
  }
  EXPECT_EQ(proxy.ConnectionThreadsStarted(), 1u);
  proxy.Stop();
  EXPECT_EQ(proxy.ParkedConnectionThreads(), 0u);
  EXPECT_EQ(proxy.ActiveConnections(), 0u);
}

TEST_F(TcpProxyTest, StopAcceptingKeepsRunningSessions) {
  TestUpstream upstream(&EchoServer);
  TcpProxy proxy(&monitor_, OptionsFor(upstream.Address()));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_EQ(ReadUntil(client, "\r\n"), "+OK echo ready\r\n");
  proxy.StopAccepting();
  // New clients are turned away while the session opened before goes on: its next command still
  // gets its answer, and it counts as the one active connection until Stop ends it.
  EXPECT_EQ(ConnectLoopback(proxy.ListenPort()), -1);
  ASSERT_TRUE(SendText(client, "NOOP\r\n"));
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK NOOP\r\n");
  EXPECT_EQ(proxy.ActiveConnections(), 1u);
  proxy.Stop();
  EXPECT_TRUE(WaitForEnd(client));
  close(client);
}

// The client's process is not looked up at connection time (the record
// says 0) but when a check asks the monitor for it; without the option it
// stays unknown.
TEST_F(TcpProxyTest, LoopbackClientProcessIsFoundWhenAsked) {
  // The option is tried on and off. Each round has its own listener object, upstream and proxy,
  // while the host and the monitor are shared.
  for (const bool find : {true, false}) {
    SCOPED_TRACE(find);
    std::mutex mutex;
    std::vector<uint32_t> pids;
    std::vector<HostObject*> targets;
    // This object owns the handler registered below, which notes the process id and the target of
    // each session as it is created.
    HostObject* listener = host_.NewObject(nullptr, 0);
    host_.AddHandler(
        listener, MSGCLS_TRAFFIC_PROTOCOLLER, host_.TaskManager(), 0,
        [&](uint32_t, uint32_t id, HostObject*, HostObject* context, void* buffer, int32_t) {
          // The buffer is cast only after both the message and the kind of record have been
          // checked, since other messages of this class may carry something else.
          if (id == MSG_SESSION_CREATED && IsRecordOfKind(buffer, SER_SESSION)) {
            std::lock_guard<std::mutex> lock(mutex);
            pids.push_back(static_cast<TrafficProtocoller::session_t*>(buffer)->clientProcessId);
            targets.push_back(context);
          }
          return ERR_OK;
        });
    TestUpstream upstream(&EchoServer);
    ProxyOptions options = OptionsFor(upstream.Address());
    options.findClientProcess = find;
    TcpProxy proxy(&monitor_, options);
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    ASSERT_EQ(ReadUntil(client, "\r\n"), "+OK echo ready\r\n");
    HostObject* target = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The greeting has already reached the client, so the creation message must have been
      // handled. Exactly one entry also shows that no second session was announced.
      ASSERT_EQ(pids.size(), 1u);
      EXPECT_EQ(pids[0], 0u);
      target = targets[0];
    }
    // Client and proxy run in this same test process, so the process found must be the test's own:
    // getpid() with the option on, 0 with it off.
    const uint32_t expected = find ? static_cast<uint32_t>(getpid()) : 0u;
    EXPECT_EQ(monitor_.ClientProcessOf(target), expected);
    EXPECT_EQ(monitor_.ClientProcessOf(target), expected);  // kept
    EXPECT_EQ(monitor_.ClientProcessOf(listener), 0u);      // no session's target
    close(client);
    proxy.Stop();
    EXPECT_EQ(monitor_.ClientProcessOf(target), 0u);  // the session has ended
    // The handler captures the mutex and both vectors of this round by reference, so it is taken
    // off before they go out of scope, and after Stop, when the sessions have ended.
    host_.RemoveHandlers(listener, MSGCLS_TRAFFIC_PROTOCOLLER);
    host::CloseObject(listener);
  }
}

TEST_F(TcpProxyTest, HandlerFailureEndsTheConnection) {
  // "FAIL" in a server chunk brings PS_FAILED. Chunks go on unmarked: what
  // reaches the client must be POP3 its dialogue can place.
  FakeHandler::Config config;
  config.open.clear();
  config.close.clear();
  FakeHandler handler(host_, config);
  TestUpstream upstream([](int fd) {
    SendText(fd, "+OK ready\r\n");
    ReadUntil(fd, "\n");  // the handler's copy of the client's command
    SendText(fd, "-ERR FAIL\r\n");
    WaitForEnd(fd);
  });
  TcpProxy proxy(&monitor_, OptionsFor(upstream.Address()));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK ready\r\n");
  SendText(client, "STAT\r\n");
  EXPECT_TRUE(WaitForEnd(client));
  close(client);
  proxy.Stop();
  EXPECT_TRUE(LogHas("ended (the protocol handler reported a failure)"));
}

TEST_F(TcpProxyTest, StlsIsAnsweredAndCapaFilteredWhenRelaying) { CheckStlsAndCapa(&monitor_); }

TEST_F(TcpProxyTest, PipelinedCommandsAreFilteredAndAnsweredInTurnWhenRelaying) {
  CheckPipelinedRuns(&monitor_);
}

// A STLS line is held whole until it ends; one that does not end within
// the bound ends the session, and none of it reaches the server.
TEST_F(TcpProxyTest, AStlsLineThatDoesNotEndEndsTheSession) {
  std::mutex mutex;
  std::vector<std::string> lines;
  TestUpstream upstream([&](int fd) { ServeAnswers(fd, &mutex, &lines); });
  TcpProxy proxy(&monitor_, OptionsFor(upstream.Address()));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK ready\r\n");
  SendText(client, "STLS " + std::string(2000, 'x'));
  EXPECT_TRUE(WaitForEnd(client));
  close(client);
  proxy.Stop();
  EXPECT_TRUE(LogHas("ended (the client's STLS line is longer than 1024 bytes)"));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(lines.empty());
}

// A handler that writes what no client asked for (here: its chunks wrapped
// in marks) gets none of it to the client: the session ends.
TEST_F(TcpProxyTest, BytesTheClientDialogueCannotPlaceEndTheSession) {
  FakeHandler handler(host_, {});
  TestUpstream upstream([](int fd) {
    SendText(fd, "+OK ready\r\n");
    WaitForEnd(fd);
  });
  TcpProxy proxy(&monitor_, OptionsFor(upstream.Address()));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  EXPECT_EQ(ReadUntil(client, ">"), "");
  close(client);
  proxy.Stop();
  EXPECT_TRUE(LogHas("ended (bytes toward the client that its dialogue cannot place)"));
}

// Through the real plug-in: a mail check that blocks one session leaves the
// others running, and a large message arrives whole.
class TcpProxyPluginTest : public ::testing::Test {
 protected:
  static PluginHarness::Options Passing() {
    PluginHarness::Options options;
    options.checker.passAll = true;
    return options;
  }
  PluginHarness harness_{Passing()};
};

// USER, PASS, RETR `index`, QUIT; answers everything the client received.
std::string Pop3Fetch(int client, int index) {
  // Each command waits for the answer to the one before, so nothing is pipelined. If an answer
  // never comes, ReadUntil returns short, and the comparison with ExpectedFetch fails instead of
  // hanging.
  std::string got = ReadUntil(client, "\r\n");  // greeting
  SendText(client, "USER bob\r\n");
  got += ReadUntil(client, "\r\n");
  SendText(client, "PASS x\r\n");
  got += ReadUntil(client, "\r\n");
  SendText(client, "RETR " + std::to_string(index) + "\r\n");
  got += ReadUntil(client, "\r\n.\r\n");
  SendText(client, "QUIT\r\n");
  got += ReadUntil(client, "\r\n");
  return got;
}

// Must mirror the replies of ServePop3 to the four commands. The count is the size of the message
// itself, not of its form on the wire: "Subject: other\r\n\r\nhello\r\n" has 16 + 2 + 7 = 25
// bytes, so its answer starts with "+OK 25 octets".
std::string ExpectedFetch(const std::string& message) {
  return "+OK test mailbox ready\r\n+OK\r\n+OK\r\n+OK " + std::to_string(message.size()) +
         " octets\r\n" + contenttest::ModelMessageWire(message) + "+OK bye\r\n";
}

TEST_F(TcpProxyPluginTest, BlockedCheckDoesNotStallOtherSessions) {
  ASSERT_EQ(harness_.Error(), "");
  const std::vector<std::string> messages = {DottedMessage(), "Subject: other\r\n\r\nhello\r\n"};
  TestUpstream upstream([&](int fd) { ServePop3(fd, messages); });
  TcpProxy proxy(&harness_.Monitor(), OptionsFor(upstream.Address()));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;

  // The first check (the first client's RETR) blocks until released.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  HostObject* blocker = harness_.GetHost().NewObject(nullptr, 0);
  harness_.GetHost().AddHandler(blocker, MSGCLS_MAIL_CHECK, harness_.Monitor().TargetParent(), 0,
                                [&](uint32_t, uint32_t, HostObject*, HostObject*, void*, int32_t) {
                                  // exchange gives true to a single caller, so one check waits
                                  // here and later ones pass straight through. It also keeps the
                                  // promise from being set twice, which would throw.
                                  if (first.exchange(false)) {
                                    entered.set_value();
                                    released.wait();
                                  }
                                  return ERR_OK;
                                });

  const int slow = ConnectLoopback(proxy.ListenPort());
  // The fetch blocks as long as its check does, so it runs on a thread of its own while the test
  // goes on to the second client.
  auto slowFetch = std::async(std::launch::async, [&] { return Pop3Fetch(slow, 1); });
  std::future<void> checking = entered.get_future();
  if (checking.wait_for(kSocketWait) != std::future_status::ready) {
    // The release comes before the wait for slowFetch, so that a check arriving late cannot hold
    // it up. The rest is the same cleanup as at the end of the test.
    release.set_value();
    ADD_FAILURE() << "the first message was never checked";
    close(slow);
    slowFetch.wait();
    proxy.Stop();
    harness_.GetHost().RemoveHandlers(blocker, MSGCLS_MAIL_CHECK);
    host::CloseObject(blocker);
    return;
  }
  // While the first session's check is blocked, a second one runs through.
  const int fast = ConnectLoopback(proxy.ListenPort());
  // This fetch has to finish before the release two lines down. If the sessions shared one thread
  // or one lock during a check, it would run into its time-out and come back short.
  EXPECT_EQ(Pop3Fetch(fast, 2), ExpectedFetch(messages[1]));
  close(fast);
  release.set_value();
  EXPECT_EQ(slowFetch.get(), ExpectedFetch(messages[0]));
  close(slow);
  proxy.Stop();
  // The handler refers to locals of this test, so it is removed before they go, and only after
  // Stop has ended the sessions that could call it.
  harness_.GetHost().RemoveHandlers(blocker, MSGCLS_MAIL_CHECK);
  host::CloseObject(blocker);
}

// The same dialogue as in the relaying test, this time with the plug-in at work, so both ways have
// to treat STLS and CAPA alike.
TEST_F(TcpProxyPluginTest, StlsIsAnsweredAndCapaFiltered) {
  ASSERT_EQ(harness_.Error(), "");
  CheckStlsAndCapa(&harness_.Monitor());
}

TEST_F(TcpProxyPluginTest, PipelinedCommandsAreFilteredAndAnsweredInTurn) {
  ASSERT_EQ(harness_.Error(), "");
  CheckPipelinedRuns(&harness_.Monitor());
}

TEST_F(TcpProxyPluginTest, LargeMessageArrivesWhole) {
  ASSERT_EQ(harness_.Error(), "");
  std::string big = "From: a@example.org\r\nSubject: big\r\n\r\n";
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) {
    big += (i % 7 == 0 ? "." : "") + std::string("line ") + std::to_string(i) + "\r\n";
  }
  const std::vector<std::string> messages = {big};
  TestUpstream upstream([&](int fd) { ServePop3(fd, messages); });
  TcpProxy proxy(&harness_.Monitor(), OptionsFor(upstream.Address()));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two texts of over 3 MiB
  // each.
  EXPECT_TRUE(Pop3Fetch(client, 1) == ExpectedFetch(big));
  close(client);
  proxy.Stop();
}

}  // namespace
}  // namespace monitor_test
