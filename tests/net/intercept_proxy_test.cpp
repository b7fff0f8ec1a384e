// The TCP front end intercepting, with the real plug-in behind it: every
// connection "was going to" a loopback server of the test's (the original
// destination comes from a lookup of the test's, standing in for the
// kernel's NAT records), in both ways of treating what is not POP3.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "net/intercept_policy.h"
#include "net/tcp_proxy.h"
#include "tests/content/transform_model.h"
#include "tests/monitor/plugin_harness.h"
#include "tests/monitor/pop3_script.h"
#include "tests/net/test_sockets.h"

namespace monitor_test {
namespace {

using net::InterceptOptions;
using net::SocketAddress;
using net::TcpProxy;

// Runs real client connections through the proxy and the plug-in to small loopback servers, and
// compares what each side received with what was logged. A test calls Start, creates its server,
// names it with GoingTo and only then connects, because the lookup hands out whatever destination
// is set at that moment. The connections are served on threads of their own, so the destination
// and the log lines share one mutex, and log lines are waited for instead of being read once.
// Close mode demands a POP3 greeting before anything is passed on; relay mode lets other protocols
// through as they come.
constexpr char kNotPop3Reply[] = "-ERR pop3guard: the server does not speak POP3\r\n";

// Reads until the peer ends its stream (or the time-out: then marked).
std::string ReadToEnd(int fd) {
  std::string bytes;
  char block[65536];
  for (;;) {
    pollfd in = {fd, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(kSocketWait.count())) <= 0) {
      // The mark makes a connection that was never closed differ from one that ended with the same
      // bytes.
      return bytes + "<time-out>";
    }
    const ssize_t got = recv(fd, block, sizeof block, 0);
    // A receive error, such as a reset, counts as the end of the stream just like an orderly
    // close.
    if (got <= 0) {
      return bytes;
    }
    bytes.append(block, static_cast<size_t>(got));
  }
}

// A server that waits for the client to speak, keeping what it got.
struct Recorder {
  void Serve(int fd) {
    // Blocks until the stream has ended and adds the bytes in one go, so Received shows nothing of
    // a connection that is still open.
    const std::string got = ReadToEnd(fd);
    std::lock_guard<std::mutex> lock(mutex);
    received += got;
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  std::mutex mutex;
  std::string received;
};

std::string Printable(size_t size, unsigned seed) {
  // A fixed seed gives the same text in every run. The result can be up to two bytes longer than
  // asked for, when the last letter is followed by a line break, so callers go by its real size.
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += static_cast<char>('a' + random() % 26);
    if (random() % 60 == 0) {
      text += "\r\n";
    }
  }
  return text;
}

class InterceptProxyTest : public ::testing::Test {
 protected:
  // Tests fill this by position in braces, as in {relay, {}, timeout, false}, so the order of the
  // fields must stay as it is.
  struct Setup {
    bool relayUnrecognised = false;
    InterceptOptions routes;
    std::chrono::milliseconds serverReplyTimeout{60000};
    bool runTask = true;
  };

  void Start(Setup setup) {
    PluginHarness::Options options;
    options.run = setup.runTask;
    options.monitor.relayUnclaimed = setup.relayUnrecognised;
    options.monitor.relayOnlyExamined = true;
    options.monitor.serverReplyTimeout = setup.serverReplyTimeout;
    options.monitor.serverReplyTimeoutSetting = "--server-reply-timeout";
    // Called from the connections' threads while the test reads the log, hence the lock.
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(line);
    };
    harness_ = std::make_unique<PluginHarness>(options);
    // A failed assertion in here leaves Start only; the test that called it goes on.
    ASSERT_EQ(harness_->Error(), "");
    setup.routes.portsSetting = "--ports";
    setup.routes.tlsPortsSetting = "--tls-ports";
    net::ProxyOptions proxyOptions;
    std::string error;
    // Port 0 lets the kernel pick a free port, which ListenPort then tells.
    ASSERT_EQ(net::ResolveAddress("127.0.0.1:0", true, &proxyOptions.listen, &error), ERR_OK);
    proxyOptions.connectTimeoutMs = 5000;
    proxyOptions.intercept = std::make_shared<net::InterceptPolicy>(
        setup.routes,
        [this](int, SocketAddress* out, std::string*) {
          // Read anew for each connection, so one running proxy can serve several destinations in
          // turn.
          std::lock_guard<std::mutex> lock(mutex_);
          *out = destination_;
          return ERR_OK;
        },
        [](const SocketAddress& address) { return address.IsLoopback(); });
    // The two modes exclude each other: the greeting is required exactly when unrecognised traffic
    // is not relayed.
    proxyOptions.requirePop3Greeting = !setup.relayUnrecognised;
    proxyOptions.requirePop3GreetingSetting = "--unrecognised close";
    // The proxy keeps using the harness's monitor, so the harness must be there before it and
    // outlive it.
    proxy_ = std::make_unique<TcpProxy>(&harness_->Monitor(), proxyOptions);
    ASSERT_EQ(proxy_->Start(&error), ERR_OK) << error;
  }

  // Where the connections from now on were going.
  void GoingTo(uint16_t port) {
    std::string error;
    SocketAddress address;
    ASSERT_EQ(net::ResolveAddress("127.0.0.1:" + std::to_string(port), false, &address, &error),
              ERR_OK);
    // The name is resolved before the lock is taken, so connection threads wait only for the
    // assignment.
    std::lock_guard<std::mutex> lock(mutex_);
    destination_ = address;
  }

  int Connect() {
    const int fd = ConnectLoopback(proxy_->ListenPort());
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Waits for a log line holding `text` (lines come from the connection's
  // thread, possibly after the client saw its end).
  bool WaitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : log_) {
          if (line.find(text) != std::string::npos) {
            return true;
          }
        }
      }
      // The connection threads are done once the proxy counts none.
      if (proxy_->ActiveConnections() == 0 && harness_->Monitor().OpenSessionCount() == 0) {
        // A last look, because the line may have been written between the search above and the
        // moment the counts fell to zero. If it is still missing, no connection is left to write
        // it, and the full wait is spared.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : log_) {
          if (line.find(text) != std::string::npos) {
            return true;
          }
        }
        return false;
      }
      // A negative descriptor is ignored by poll, so this is merely a pause of 10 ms.
      pollfd none = {-1, 0, 0};
      poll(&none, 1, 10);
    }
    return false;
  }

  std::string Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& line : log_) {
      all += line + "\n";
    }
    return all;
  }

  // Also called by tests between the rounds of a loop, so it has to cope with a fixture that was
  // not started yet. The proxy is stopped and destroyed before the monitor it feeds.
  void TearDown() override {
    if (proxy_ != nullptr) {
      proxy_->Stop();
    }
    proxy_.reset();
    harness_.reset();
  }

  std::mutex mutex_;
  SocketAddress destination_;     // guarded by mutex_
  std::vector<std::string> log_;  // guarded by mutex_
  // The proxy goes first: it feeds the harness's monitor.
  std::unique_ptr<PluginHarness> harness_;
  // Declared after the harness, so that it is destroyed first even without TearDown: members go in
  // reverse order.
  std::unique_ptr<TcpProxy> proxy_;
};

// USER, PASS, RETR of each message, QUIT; every answer as the client got it.
std::string FetchAll(int client, size_t messages, bool userAndPassInOneWrite) {
  // The greeting has to be read first. In close mode, a client that speaks before the server is
  // refused.
  std::string got = ReadUntil(client, "\r\n");
  if (userAndPassInOneWrite) {
    SendText(client, "USER bob\r\nPASS x\r\n");
    // Waits for both answers together, since they may arrive in one chunk or in two.
    got += ReadUntil(client, "+OK\r\n+OK\r\n");
  } else {
    SendText(client, "USER bob\r\n");
    got += ReadUntil(client, "\r\n");
    SendText(client, "PASS x\r\n");
    got += ReadUntil(client, "\r\n");
  }
  for (size_t i = 1; i <= messages; ++i) {
    SendText(client, "RETR " + std::to_string(i) + "\r\n");
    // The lone dot ends a message. A message line that begins with a dot is sent with a second
    // one, so this sequence cannot occur inside the text.
    got += ReadUntil(client, "\r\n.\r\n");
  }
  SendText(client, "QUIT\r\n");
  got += ReadUntil(client, "\r\n");
  return got;
}

TEST_F(InterceptProxyTest, PopSessionsAreCheckedInBothModes) {
  for (bool relay : {false, true}) {
    for (bool oneWrite : {false, true}) {
      SCOPED_TRACE(std::string(relay ? "relay" : "close") +
                   (oneWrite ? ", USER and PASS at once" : ""));
      // Each of the four rounds needs a fresh harness, so that the decisions counted below are
      // those of this session alone.
      TearDown();
      Start({relay, {}, std::chrono::milliseconds(60000)});
      const std::vector<std::string> messages = {DottedMessage(), InfectedMessage()};
      TestUpstream upstream([&](int fd) { ServePop3(fd, messages); });
      GoingTo(upstream.Port());
      const int client = Connect();
      const std::string got = FetchAll(client, messages.size(), oneWrite);
      // Nothing may follow the answer to QUIT, and the connection has to end by itself.
      EXPECT_EQ(ReadToEnd(client), "");
      close(client);
      EXPECT_EQ(got.rfind("+OK test mailbox ready\r\n+OK\r\n+OK\r\n", 0), 0u) << got;
      // The first message whole, the second replaced by the checker's notice.
      EXPECT_NE(got.find(contenttest::ModelMessageWire(DottedMessage())), std::string::npos) << got;
      EXPECT_EQ(got.find(checker::AntivirusTestString()), std::string::npos) << got;
      EXPECT_NE(got.find("X-Mail-Checker: infected"), std::string::npos) << got;
      // The answer to QUIT is nine bytes long with its line end, and has to come last, after the
      // replaced message.
      EXPECT_EQ(got.substr(got.size() - 9), "+OK bye\r\n");
      const std::vector<checker::CheckDecision> decisions = harness_->Decisions();
      // One decision for each message, whether it was passed or replaced.
      EXPECT_EQ(decisions.size(), 2u);
      EXPECT_TRUE(WaitForLog("connected to 127.0.0.1:" + std::to_string(upstream.Port()))) << Log();
      if (relay) {
        EXPECT_TRUE(WaitForLog(": claimed by a protocol handler")) << Log();
      }
    }
  }
}

TEST_F(InterceptProxyTest, CloseModeRefusesWhatIsNotPop3) {
  const struct {
    const char* name;
    std::string serverSays;  // right after accepting ("": nothing)
    std::string clientSays;  // right after connecting ("": nothing)
    std::string clientGets;
    std::string logHas;
  } cases[] = {
      {"an HTTP client speaks first", "", "GET / HTTP/1.1\r\nHost: mail\r\n\r\n", "",
       "refused, it spoke before the server 127.0.0.1:"},
      {"an IMAP server", "* OK IMAP4rev1 ready\r\n", "", kNotPop3Reply,
       "refused, the server's first bytes are no POP3 status line"},
      {"an SSH server", "SSH-2.0-OpenSSH_9.2p1\r\n", "", kNotPop3Reply,
       "no POP3 status line (the server 127.0.0.1:"},
      {"a server that closes at once", "", "", kNotPop3Reply,
       "the server closed the connection before its first line"},
  };
  Start({false, {}, std::chrono::milliseconds(60000)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    // With neither side speaking, the case is the server that accepts and closes at once.
    const bool closes = c.serverSays.empty() && c.clientSays.empty();
    TestUpstream upstream([&](int fd) {
      if (closes) {
        return;
      }
      if (!c.serverSays.empty()) {
        SendText(fd, c.serverSays);
      }
      recorder.Serve(fd);
    });
    GoingTo(upstream.Port());
    const int client = Connect();
    if (!c.clientSays.empty()) {
      SendText(client, c.clientSays);
    }
    // The HTTP client gets no line at all, as it is the client that is not speaking POP3. In the
    // other cases the server is at fault, and the client is told so.
    EXPECT_EQ(ReadToEnd(client), c.clientGets);
    close(client);
    EXPECT_TRUE(WaitForLog(c.logHas)) << Log();
    // Nothing of the client reached the server, nothing was checked, and
    // the monitor never had a session.
    EXPECT_EQ(recorder.Received(), "");
    EXPECT_TRUE(harness_->Decisions().empty());
    // The monitor's lines about a session hold this word, so its absence shows that the refusal
    // came before any session was opened.
    EXPECT_EQ(Log().find("session "), std::string::npos) << Log();
  }
}

TEST_F(InterceptProxyTest, CloseModeAServerThatNeverSpeaksIsRefusedAtTheReplyTimeOut) {
  // The time is set for the monitor only, yet the wait for the greeting has to obey it too; Start
  // gives the proxy no separate value.
  Start({false, {}, std::chrono::milliseconds(300)});
  Recorder recorder;
  TestUpstream upstream([&](int fd) { recorder.Serve(fd); });
  GoingTo(upstream.Port());
  const int client = Connect();
  EXPECT_EQ(ReadToEnd(client), kNotPop3Reply);
  close(client);
  EXPECT_TRUE(WaitForLog("sent nothing for 300 ms (--server-reply-timeout)")) << Log();
}

TEST_F(InterceptProxyTest, CloseModeTheHandlerEndsWhatFollowsAGreetingAndIsNotPop3) {
  Start({false, {}, std::chrono::milliseconds(60000)});
  const std::string junk = "this is no answer to anything\r\n";
  TestUpstream upstream([&](int fd) {
    // Sent in one write, so the greeting and the junk may reach the proxy together. The greeting
    // satisfies the first check, and what comes after is left to the handler.
    SendText(fd, "+OK ready\r\n" + junk);
    WaitForEnd(fd);
  });
  GoingTo(upstream.Port());
  const int client = Connect();
  const std::string got = ReadToEnd(client);
  close(client);
  // At most the greeting: the handler ends the session on the bytes it
  // cannot place.
  EXPECT_EQ(std::string("+OK ready\r\n").substr(0, got.size()), got);
  EXPECT_TRUE(WaitForLog("session 1: ended")) << Log();
}

TEST_F(InterceptProxyTest, RelayModePassesHttpByteForByteAndNeverClaimsIt) {
  Start({true, {}, std::chrono::milliseconds(60000)});
  const std::string request =
      "GET /big HTTP/1.1\r\nHost: 127.0.0.1:110\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
  // The test string stands at the start, so any check of this traffic would leave a decision or
  // change the bytes. The long text behind it makes the response arrive in many chunks.
  const std::string body = checker::AntivirusTestString() + "\r\n" + Printable(300000, 7);
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The request is stored on the server's side while the test may be reading it, so it needs a
  // lock of its own.
  std::mutex mutex;
  std::string requestSeen;
  TestUpstream upstream([&](int fd) {
    const std::string got = ReadUntil(fd, "\r\n\r\n");
    {
      std::lock_guard<std::mutex> lock(mutex);
      requestSeen = got;
    }
    SendText(fd, response);
  });
  GoingTo(upstream.Port());
  const int client = Connect();
  SendText(client, request);
  const std::string got = ReadToEnd(client);
  close(client);
  // Compared as a condition because a plain comparison would print both texts of some 300000 bytes
  // on failure.
  EXPECT_TRUE(got == response) << got.size() << " bytes instead of " << response.size();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(requestSeen, request);
  }
  EXPECT_TRUE(WaitForLog("never claimed by a protocol handler, relayed as it came")) << Log();
  EXPECT_TRUE(harness_->Decisions().empty());
}

TEST_F(InterceptProxyTest, NothingIsRelayedWhileNoHandlerLooks) {
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "relay" : "close");
    TearDown();
    // The plug-in's task is not running: it examines nothing.
    Start({relay, {}, std::chrono::milliseconds(60000), false});
    const std::vector<std::string> messages = {InfectedMessage()};
    TestUpstream upstream([&](int fd) { ServePop3(fd, messages); });
    GoingTo(upstream.Port());
    const int client = Connect();
    // Not even the greeting gets through: the error line is all the client sees, in both modes.
    EXPECT_EQ(ReadToEnd(client), "-ERR pop3guard cannot check this session\r\n");
    close(client);
    EXPECT_TRUE(WaitForLog(std::string("no protocol handler examined ") +
                           (relay ? "a" : "the first") + " server chunk"))
        << Log();
  }
}

TEST_F(InterceptProxyTest, LoopsAndUnservedPortsAreRefused) {
  InterceptOptions routes;
  // The test's server listens on another port than 110, so a connection going there is one to an
  // unserved port.
  routes.ports = {110};
  Start({false, routes, std::chrono::milliseconds(60000)});
  Recorder recorder;
  TestUpstream upstream([&](int fd) { recorder.Serve(fd); });

  // Going to the listener itself.
  GoingTo(proxy_->ListenPort());
  // The listener's port is not in the list of served ports either. The answer about the firewall
  // therefore shows that the loop is recognised before the list is consulted.
  int client = Connect();
  EXPECT_EQ(ReadToEnd(client),
            "-ERR pop3guard takes only connections the firewall redirected to it\r\n");
  close(client);
  EXPECT_TRUE(WaitForLog("is pop3guard's own listener (a loop)")) << Log();

  // Going to a port that is not served: closed without a word.
  GoingTo(upstream.Port());
  client = Connect();
  EXPECT_EQ(ReadToEnd(client), "");
  close(client);
  EXPECT_TRUE(WaitForLog("port " + std::to_string(upstream.Port()) + " is not served (--ports)"))
      << Log();
  // Both refusals came before any connection to the server was tried.
  EXPECT_EQ(upstream.Accepted(), 0);
}

TEST_F(InterceptProxyTest, ImplicitTlsIsRelayedUnreadOrRefused) {
  for (auto tls : {net::TlsPortsPolicy::kRelay, net::TlsPortsPolicy::kRefuse}) {
    const bool relayed = tls == net::TlsPortsPolicy::kRelay;
    SCOPED_TRACE(relayed ? "relay" : "refuse");
    TearDown();
    // Echoes whatever comes, then ends when the client has.
    TestUpstream upstream([](int fd) {
      char block[65536];
      for (;;) {
        const ssize_t got = recv(fd, block, sizeof block, 0);
        // The echo stops at the end of the client's stream or when sending fails, and returning
        // then closes this side too.
        if (got <= 0 || !SendText(fd, std::string(block, static_cast<size_t>(got)))) {
          return;
        }
      }
    });
    InterceptOptions routes;
    routes.tlsPorts = tls;
    // The server's own port takes the place of the usual one, so the test needs no privileged
    // port. The server is therefore created before Start.
    routes.implicitTlsPort = upstream.Port();
    Start({false, routes, std::chrono::milliseconds(60000)});
    GoingTo(upstream.Port());
    // What a TLS client sends first, and lines a POP3 reader would act on.
    const std::string bytes =
        std::string("\x16\x03\x01\x02\x00", 5) + "STLS\r\nCAPA\r\n" + Printable(200000, 3);
    const int client = Connect();
    SendText(client, bytes);
    // Closes the sending direction only. The relay has to carry this end on to the server, or the
    // echo would never finish, and must still bring back the bytes under way.
    shutdown(client, SHUT_WR);
    const std::string got = ReadToEnd(client);
    close(client);
    if (relayed) {
      EXPECT_TRUE(got == bytes) << got.size() << " bytes instead of " << bytes.size();
      EXPECT_TRUE(
          WaitForLog("unread: implicit TLS, which pop3guard cannot check (--tls-ports "
                     "relay)"))
          << Log();
      // The server echoes everything, so both counts equal the size of what the client sent.
      EXPECT_TRUE(WaitForLog("ended (both sides closed the connection); client sent " +
                             std::to_string(bytes.size()) + " bytes, server sent " +
                             std::to_string(bytes.size()) + " bytes"))
          << Log();
    } else {
      EXPECT_EQ(got, "");
      EXPECT_TRUE(WaitForLog("which pop3guard cannot read (--tls-ports refuse)")) << Log();
      // In refuse mode the connection is closed before the server is contacted.
      EXPECT_EQ(upstream.Accepted(), 0);
    }
    // The monitor never had a session of it.
    EXPECT_EQ(Log().find("session "), std::string::npos) << Log();
  }
}

}  // namespace
}  // namespace monitor_test
