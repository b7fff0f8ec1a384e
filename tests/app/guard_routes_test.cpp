// The guard with several routes, through the real plug-in, in front of
// two mailboxes: each route reaches its own; a reload adds, changes and
// removes routes while sessions run (an open session ends with the
// settings it began with); a reload that cannot be made changes nothing;
// the session limit holds for all routes together; the counts match.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/checker_switch.h"
#include "app/demo_mailbox_server.h"
#include "app/guard.h"
#include "checker/antivirus_test_string.h"
#include "line_client.h"

namespace app_test {
namespace {

// Builds messages numbered from 1 to count; a count of 0 gives an empty mailbox. Subject and body
// name both owner and number, so a retrieved text shows which mailbox it came from: Mailbox("bob",
// 2) ends with "Hello bob, this is 2.". The fixture gives alice 3 messages and bob 2, so the login
// answer alone tells the two apart.
std::vector<app::DemoMessage> Mailbox(const std::string& owner, int count) {
  std::vector<app::DemoMessage> messages;
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    messages.push_back({owner + " " + n,
                        "From: a@example.org\r\nTo: " + owner + "@example.org\r\nSubject: for " +
                            owner + " " + n + "\r\n\r\nHello " + owner + ", this is " + n + ".\r\n",
                        owner + n});
  }
  return messages;
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A port on 127.0.0.1 where nothing listens (bound, then closed).
uint16_t UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

constexpr char kUnreachableReply[] = "-ERR [SYS/TEMP] pop3guard cannot reach the mail server\r\n";

// A POP3 client logged in through one route.
class Session : public LineClient {
 public:
  // The greeting is read here so that the next Read gets the answer to the first command. A
  // refused client finds its -ERR line in the same place. The constructor can block for as long as
  // Read waits.
  explicit Session(uint16_t port) : LineClient(port) { greeting_ = Read("\r\n"); }
  const std::string& Greeting() const { return greeting_; }
  // The PASS answer: "+OK mailbox open, N messages".
  std::string Login() {
    Send("USER u\r\n");
    // The USER answer is taken off the stream and dropped; left there, it would be returned as the
    // answer to PASS.
    Read("\r\n");
    Send("PASS p\r\n");
    return Read("\r\n");
  }
  // Reads status line and message together, up to the lone dot that ends a multi-line POP3 answer.
  // An -ERR answer has no such end, so Read would run on until the peer closes or the time-out
  // passes.
  std::string Retrieve(int n) {
    Send("RETR " + std::to_string(n) + "\r\n");
    return Read("\r\n.\r\n");
  }
  // Reads the answer line only, not the close that follows it; a further Read then reports
  // "(closed)".
  std::string Quit() {
    Send("QUIT\r\n");
    return Read("\r\n");
  }

 private:
  std::string greeting_;
};

class GuardRoutesTest : public ::testing::Test {
 protected:
  // The mailboxes start first because the routes need their ports. The guard is not started here,
  // so a test can still change options_ before it calls Start.
  void SetUp() override {
    std::string error;
    ASSERT_EQ(alice_.Start(&error), ERR_OK) << error;
    ASSERT_EQ(bob_.Start(&error), ERR_OK) << error;
    const char* plugin = std::getenv("POP3_PLUGIN_PATH");
    // Stops here when the variable is not set, since a std::string must not be assigned from a
    // null pointer.
    ASSERT_NE(plugin, nullptr);
    options_.pluginPath = plugin;
    options_.nameRoutes = true;
    options_.traceLevel = 0;
    options_.routes = {Route("alice", alice_.Port()), Route("bob", bob_.Port())};
  }

  // Port 0 lets the system pick a free port, so tests ask ListenPort for the real one after Start.
  // Tests that need TLS, a fixed address or a bad value change the returned route.
  app::GuardRoute Route(const std::string& name, uint16_t upstream) {
    app::GuardRoute route;
    route.name = name;
    route.listen = "127.0.0.1:0";
    route.upstream = Loopback(upstream);
    return route;
  }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }
  bool Logged(const std::string& text) {
    for (const std::string& line : Log()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Waits (up to a minute) for a line with `text`.
  bool WaitLogged(const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
      if (Logged(text)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool Reports(const std::string& sample) {
    return metrics_.Render().find(sample) != std::string::npos;
  }

  app::DemoMailboxServer alice_{Mailbox("alice", 3)};
  app::DemoMailboxServer bob_{Mailbox("bob", 2)};
  app::ServiceMetrics metrics_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
  // Declared after the mailboxes, the metrics, the mutex and the log, so it is destroyed before
  // them. Its logger writes to log_ through this and it holds a pointer to metrics_, so these must
  // outlive it.
  app::Guard guard_{[this](const std::string& line) {
                      std::lock_guard<std::mutex> lock(logMutex_);
                      log_.push_back(line);
                    },
                    {},
                    &metrics_};
  app::GuardOptions options_;
};

TEST_F(GuardRoutesTest, EachRouteReachesItsOwnMailbox) {
  std::string error;
  ASSERT_EQ(guard_.Start(options_, &error), ERR_OK) << error;
  const uint16_t alicePort = guard_.ListenPort("alice");
  const uint16_t bobPort = guard_.ListenPort("bob");
  ASSERT_NE(alicePort, 0);
  ASSERT_NE(bobPort, 0);
  EXPECT_NE(alicePort, bobPort);
  EXPECT_EQ(guard_.ListenPort(), alicePort);
  EXPECT_EQ(guard_.ListenPort("carol"), 0);
  {
    Session alice(alicePort);
    Session bob(bobPort);
    EXPECT_EQ(alice.Login(), "+OK mailbox open, 3 messages\r\n");
    EXPECT_EQ(bob.Login(), "+OK mailbox open, 2 messages\r\n");
    EXPECT_NE(alice.Retrieve(3).find("Hello alice, this is 3."), std::string::npos);
    EXPECT_NE(bob.Retrieve(2).find("Hello bob, this is 2."), std::string::npos);
    EXPECT_EQ(alice.Quit().rfind("+OK", 0), 0u);
    EXPECT_EQ(bob.Quit().rfind("+OK", 0), 0u);
  }
  EXPECT_TRUE(Logged("route alice: listening on 127.0.0.1:0 (port " + std::to_string(alicePort) +
                     ") for plain clients, upstream " + Loopback(alice_.Port()) + " (plain)"));
  EXPECT_TRUE(Logged("(route bob): client 127.0.0.1:"));
  guard_.Stop();
  const std::string text = metrics_.Render();
  for (const char* line : {"pop3guard_sessions_total{route=\"alice\"} 1\n",
                           "pop3guard_sessions_total{route=\"bob\"} 1\n",
                           "pop3guard_sessions_open{route=\"alice\"} 0\n",
                           // Each check on the route its message came through.
                           "pop3guard_messages_checked_total{route=\"alice\",kind=\"message\","
                           "verdict=\"clean\"} 1\n",
                           "pop3guard_messages_checked_total{route=\"bob\",kind=\"message\","
                           "verdict=\"clean\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  const std::shared_ptr<net::ProxyCounters> alice = metrics_.Route("alice");
  EXPECT_GT(alice->bytesToClient.load(), 100u);
  // USER, PASS, RETR, QUIT (and no keep-alive: the check is quick).
  EXPECT_EQ(alice->bytesToServer.load(),
            std::string("USER u\r\nPASS p\r\nRETR 3\r\nQUIT\r\n").size());
}

TEST_F(GuardRoutesTest, AReloadAddsChangesAndRemovesRoutesWhileSessionsRun) {
  std::string error;
  ASSERT_EQ(guard_.Start(options_, &error), ERR_OK) << error;
  const uint16_t alicePort = guard_.ListenPort("alice");
  const uint16_t bobPort = guard_.ListenPort("bob");
  // Two sessions stay open across the reload: this one on a route that changes its upstream, the
  // next on a route that is removed.
  Session before(alicePort);
  EXPECT_EQ(before.Login(), "+OK mailbox open, 3 messages\r\n");
  Session leaving(bobPort);
  EXPECT_EQ(leaving.Login(), "+OK mailbox open, 2 messages\r\n");

  // alice now goes to bob's mailbox; bob is gone; carol is new.
  app::GuardOptions next = options_;
  // The mailboxes are swapped on purpose: a new login on alice must now tell 2 messages, one on
  // carol 3.
  next.routes = {Route("alice", bob_.Port()), Route("carol", alice_.Port())};
  next.bounds.maxSessions = 50;
  ASSERT_EQ(guard_.Reload(next, &error), ERR_OK) << error;
  EXPECT_EQ(guard_.ListenPort("alice"), alicePort);  // the same socket
  EXPECT_EQ(guard_.ListenPort("bob"), 0);
  const uint16_t carolPort = guard_.ListenPort("carol");
  ASSERT_NE(carolPort, 0);

  // The open sessions end with their settings.
  EXPECT_NE(before.Retrieve(1).find("Hello alice, this is 1."), std::string::npos);
  EXPECT_NE(leaving.Retrieve(1).find("Hello bob, this is 1."), std::string::npos);
  EXPECT_EQ(guard_.ReapRetired(), 2u);  // both old proxies still serve
  // New sessions use the new ones.
  {
    Session after(alicePort);
    EXPECT_EQ(after.Login(), "+OK mailbox open, 2 messages\r\n");
    Session carol(carolPort);
    EXPECT_EQ(carol.Login(), "+OK mailbox open, 3 messages\r\n");
    EXPECT_EQ(after.Quit().rfind("+OK", 0), 0u);
    EXPECT_EQ(carol.Quit().rfind("+OK", 0), 0u);
  }
  // bob's old port number is tried again; with the route gone nobody listens there. A plain
  // LineClient will do, as no greeting is expected.
  LineClient refused(bobPort);
  EXPECT_FALSE(refused.Connected());
  EXPECT_EQ(before.Quit().rfind("+OK", 0), 0u);
  EXPECT_EQ(leaving.Quit().rfind("+OK", 0), 0u);
  // Waits for the close after QUIT. A connection left open would give "(time-out)" instead and
  // fail.
  EXPECT_EQ(before.Read("\r\n").rfind("(closed)", 0), 0u);
  EXPECT_EQ(leaving.Read("\r\n").rfind("(closed)", 0), 0u);
  // Once their sessions have ended (their threads are told first), the old
  // proxies go.
  for (int i = 0; i < 3000 && guard_.ReapRetired() != 0; ++i) {
    // ReapRetired returns how many old proxies are left, so it is polled: 3000 rounds of 10 ms
    // give them about 30 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(guard_.ReapRetired(), 0u);
}

TEST_F(GuardRoutesTest, AReloadThatCannotBeMadeChangesNothing) {
  std::string error;
  ASSERT_EQ(guard_.Start(options_, &error), ERR_OK) << error;
  const uint16_t alicePort = guard_.ListenPort("alice");
  const struct {
    const char* name;
    std::vector<app::GuardRoute> routes;
    std::string error;
  } cases[] = {
      {"a bad address",
       {Route("alice", alice_.Port()),
        [this] {
          app::GuardRoute r = Route("carol", alice_.Port());
          r.upstream = "nowhere";
          return r;
        }()},
       "route carol: bad upstream: 'nowhere' is not HOST:PORT"},
      {"a key that cannot be read",
       {Route("alice", alice_.Port()),
        [this] {
          app::GuardRoute r = Route("carol", alice_.Port());
          r.listenCertFile = "/nonexistent/cert.pem";
          r.listenKeyFile = "/nonexistent/key.pem";
          return r;
        }()},
       "route carol: bad listen-tls: "},
      {"an address in use",
       {Route("alice", alice_.Port()),
        [this, alicePort] {
          app::GuardRoute r = Route("carol", alice_.Port());
          r.listen = Loopback(alicePort);
          return r;
        }()},
       "route carol: cannot listen on " + Loopback(alicePort) + ": address already in use"},
      {"two routes on one address",
       {Route("alice", alice_.Port()),
        [this] {
          app::GuardRoute r = Route("carol", alice_.Port());
          r.listen = "127.0.0.1:1";
          return r;
        }(),
        [this] {
          app::GuardRoute r = Route("dave", alice_.Port());
          r.listen = "localhost:1";
          return r;
        }()},
       "route dave: listens on 127.0.0.1:1 as route carol does"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::GuardOptions next = options_;
    next.routes = c.routes;
    EXPECT_TRUE(HostFailed(guard_.Reload(next, &error)));
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(guard_.ListenPort("carol"), 0);
    EXPECT_NE(guard_.ListenPort("bob"), 0);
  }
  // A checker that cannot be prepared.
  app::GuardOptions next = options_;
  next.checker.quarantineDir = "/proc/no-quarantine-here";
  EXPECT_TRUE(HostFailed(guard_.Reload(next, &error)));
  EXPECT_EQ(error.rfind("quarantine: ", 0), 0u) << error;
  // A route's own checker, as the global one.
  next = options_;
  next.routes[1].checker = next.checker;
  next.routes[1].checker->quarantineDir = "/proc/no-quarantine-here";
  EXPECT_TRUE(HostFailed(guard_.Reload(next, &error)));
  EXPECT_EQ(error.rfind("route bob: quarantine: ", 0), 0u) << error;
  // The old settings still serve.
  Session alice(alicePort);
  EXPECT_EQ(alice.Login(), "+OK mailbox open, 3 messages\r\n");
  EXPECT_EQ(alice.Quit().rfind("+OK", 0), 0u);
  EXPECT_EQ(guard_.ReapRetired(), 0u);
}

TEST_F(GuardRoutesTest, TheSessionLimitHoldsForAllRoutesTogether) {
  // One session on each route fills the limit of 2. The third is only the second on bob, so a
  // limit kept per route would let it in.
  options_.bounds.maxSessions = 2;
  std::string error;
  ASSERT_EQ(guard_.Start(options_, &error), ERR_OK) << error;
  Session first(guard_.ListenPort("alice"));
  EXPECT_EQ(first.Login(), "+OK mailbox open, 3 messages\r\n");
  Session second(guard_.ListenPort("bob"));
  EXPECT_EQ(second.Login(), "+OK mailbox open, 2 messages\r\n");
  Session third(guard_.ListenPort("bob"));
  EXPECT_EQ(third.Greeting().rfind("-ERR ", 0), 0u) << third.Greeting();
  EXPECT_TRUE(Logged("(max-sessions)"));
  // The refusal is counted on the route the client came to.
  EXPECT_EQ(metrics_.Route("bob")->refused.load(), 1u);
  EXPECT_EQ(first.Quit().rfind("+OK", 0), 0u);
}

// One provider down does not stop the others: its route listens, its
// clients are told at once, and once its server answers it serves.
TEST_F(GuardRoutesTest, ARouteWhoseServerIsDownListensAndServesOnceItAnswers) {
  const uint16_t gone = UnusedPort();
  ASSERT_NE(gone, 0);
  options_.routes = {Route("alice", alice_.Port()), Route("carol", gone)};
  options_.upstreamRetryFirst = std::chrono::milliseconds(20);
  options_.upstreamRetryMax = std::chrono::milliseconds(80);
  std::string error;
  ASSERT_EQ(guard_.Start(options_, &error), ERR_OK) << error;
  EXPECT_TRUE(Logged("warning: route carol: cannot reach the upstream server " + Loopback(gone) +
                     ": Connection refused; its clients are told so at once while it is tried "
                     "again in the background"));
  EXPECT_TRUE(Reports("pop3guard_route_up{route=\"carol\"} 0\n"));
  EXPECT_TRUE(Reports("pop3guard_route_up{route=\"alice\"} 1\n"));
  const uint16_t carolPort = guard_.ListenPort("carol");
  ASSERT_NE(carolPort, 0);
  {
    Session told(carolPort);
    EXPECT_EQ(told.Greeting(), kUnreachableReply);
    EXPECT_EQ(told.Read("\r\n").rfind("(closed)", 0), 0u);
  }
  {
    Session alice(guard_.ListenPort("alice"));
    EXPECT_EQ(alice.Login(), "+OK mailbox open, 3 messages\r\n");
    EXPECT_EQ(alice.Quit().rfind("+OK", 0), 0u);
  }
  app::DemoMailboxServer carol(Mailbox("carol", 1));
  ASSERT_EQ(carol.Start(&error, gone), ERR_OK) << error;
  ASSERT_TRUE(WaitLogged("route carol: the upstream server " + Loopback(gone) +
                         " can be reached again; its clients are served"));
  EXPECT_TRUE(Reports("pop3guard_route_up{route=\"carol\"} 1\n"));
  Session served(carolPort);
  EXPECT_EQ(served.Login(), "+OK mailbox open, 1 messages\r\n");
  EXPECT_EQ(served.Quit().rfind("+OK", 0), 0u);
}

// A reload may add a route whose server is down; one kept unchanged stays
// as it was (down, and tried again), one changed is tried anew.
TEST_F(GuardRoutesTest, AReloadSetsUpARouteWhoseServerIsDown) {
  options_.upstreamRetryFirst = std::chrono::hours(1);  // never tried again here
  options_.upstreamRetryMax = std::chrono::hours(1);
  std::string error;
  ASSERT_EQ(guard_.Start(options_, &error), ERR_OK) << error;
  const uint16_t gone = UnusedPort();
  app::GuardOptions next = options_;
  next.routes = {Route("alice", alice_.Port()), Route("carol", gone)};
  ASSERT_EQ(guard_.Reload(next, &error), ERR_OK) << error;
  EXPECT_TRUE(Logged("warning: route carol: cannot reach the upstream server " + Loopback(gone)));
  const uint16_t carolPort = guard_.ListenPort("carol");
  ASSERT_NE(carolPort, 0);
  EXPECT_TRUE(Reports("pop3guard_route_up{route=\"carol\"} 0\n"));
  // bob is no longer configured: not reported.
  EXPECT_FALSE(Reports("pop3guard_route_up{route=\"bob\"}"));
  // Unchanged: still down, without being tried at the reload.
  app::DemoMailboxServer carol(Mailbox("carol", 1));
  ASSERT_EQ(carol.Start(&error, gone), ERR_OK) << error;
  ASSERT_EQ(guard_.Reload(next, &error), ERR_OK) << error;
  {
    Session told(carolPort);
    EXPECT_EQ(told.Greeting(), kUnreachableReply);
  }
  // Changed (to bob's server): tried, and served.
  next.routes = {Route("alice", alice_.Port()), Route("carol", bob_.Port())};
  ASSERT_EQ(guard_.Reload(next, &error), ERR_OK) << error;
  EXPECT_TRUE(Reports("pop3guard_route_up{route=\"carol\"} 1\n"));
  Session served(carolPort);
  EXPECT_EQ(served.Login(), "+OK mailbox open, 2 messages\r\n");
  EXPECT_EQ(served.Quit().rfind("+OK", 0), 0u);
}

// What failed on the way to the server is counted by its kind: a refused
// STLS, a server that speaks no TLS, one that is gone.
TEST_F(GuardRoutesTest, FailuresAreCountedByKind) {
  app::GuardRoute stls = Route("stls", alice_.Port());
  stls.upstreamSecurity = net::UpstreamSecurity::kStls;  // answered -ERR
  app::GuardRoute tls = Route("tls", alice_.Port());
  tls.upstreamSecurity = net::UpstreamSecurity::kImplicitTls;  // a plain greeting
  options_.routes = {stls, tls, Route("bob", bob_.Port())};
  std::string error;
  ASSERT_EQ(guard_.Start(options_, &error), ERR_OK) << error;
  bob_.Stop();
  for (const char* route : {"stls", "tls", "bob"}) {
    SCOPED_TRACE(route);
    Session refused(guard_.ListenPort(route));
    EXPECT_EQ(refused.Greeting().rfind("-ERR ", 0), 0u) << refused.Greeting();
    EXPECT_NE(refused.Greeting().find(" pop3guard cannot "), std::string::npos)
        << refused.Greeting();
  }
  using Side = net::ProxyCounters::TlsSide;
  using Failure = net::ProxyCounters::TlsFailure;
  EXPECT_EQ(metrics_.Route("stls")->TlsFailures(Side::kUpstream, Failure::kStls), 1u);
  EXPECT_EQ(metrics_.Route("tls")->TlsFailures(Side::kUpstream, Failure::kHandshake), 1u);
  EXPECT_EQ(metrics_.Route("bob")->upstreamUnreachable.load(), 1u);
  for (const char* route : {"stls", "tls", "bob"}) {
    EXPECT_EQ(metrics_.Route(route)->sessionsOpened.load(), 0u) << route;
  }
}

// Each route checks with the checker its own settings make: one mailbox with
// an infected message behind a route that tags and one that replaces; a
// reload that changes one route's action changes what the next message of
// its open session gets, and nothing on the other route.
TEST_F(GuardRoutesTest, EachRouteChecksWithItsOwnCheckerAndAReloadChangesOnlyOne) {
  const std::string infected = "From: a@example.org\r\nSubject: test\r\n\r\nHere:\r\n" +
                               checker::AntivirusTestString() + "\r\n.a dot line\r\n";
  app::DemoMailboxServer mailbox({{"infected", infected, "i1"}, {"again", infected, "i2"}});
  std::string error;
  ASSERT_EQ(mailbox.Start(&error), ERR_OK) << error;
  app::GuardRoute tagging = Route("tagging", mailbox.Port());
  checker::CheckerOptions tag;
  tag.action = checker::CheckAction::kTag;
  tagging.checker = tag;
  app::GuardRoute replacing = Route("replacing", mailbox.Port());  // the global checker
  options_.routes = {tagging, replacing};
  ASSERT_EQ(guard_.Start(options_, &error), ERR_OK) << error;
  const std::string field = "X-Pop3guard-Virus: infected (antivirus test string)\r\n";
  const std::string stuffedBody = "Here:\r\n" + checker::AntivirusTestString() + "\r\n..a dot line";
  {
    Session s(guard_.ListenPort("tagging"));
    s.Login();
    const std::string got = s.Retrieve(1);
    EXPECT_NE(got.find("Subject: test\r\n" + field + "\r\n" + stuffedBody), std::string::npos)
        << got;
    s.Quit();
  }
  Session open(guard_.ListenPort("replacing"));
  open.Login();
  std::string got = open.Retrieve(1);
  EXPECT_NE(got.find("X-Mail-Checker: infected"), std::string::npos) << got;
  EXPECT_EQ(got.find(checker::AntivirusTestString()), std::string::npos) << got;

  app::GuardOptions next = options_;
  next.routes[1].checker = next.checker;
  next.routes[1].checker->action = checker::CheckAction::kLog;
  ASSERT_EQ(guard_.Reload(next, &error), ERR_OK) << error;
  // The open session's next message follows the new action.
  got = open.Retrieve(2);
  EXPECT_NE(got.find("Subject: test\r\n\r\n" + stuffedBody), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Pop3guard-Virus"), std::string::npos) << got;
  open.Quit();
  {
    Session s(guard_.ListenPort("tagging"));
    s.Login();
    EXPECT_NE(s.Retrieve(2).find(field), std::string::npos);
    s.Quit();
  }
  EXPECT_TRUE(Logged("(route replacing, user u): check: "));
  EXPECT_TRUE(Logged("infected (antivirus test string), delivered unchanged (action log)"));
  guard_.Stop();
  EXPECT_EQ(metrics_.Infected(checker::CheckAction::kTag), 2u);
  EXPECT_EQ(metrics_.Infected(checker::CheckAction::kReplace), 1u);
  EXPECT_EQ(metrics_.Infected(checker::CheckAction::kLog), 1u);
  EXPECT_TRUE(Reports("pop3guard_messages_infected_total{route=\"tagging\",action=\"tag\"} 2\n"));
  EXPECT_EQ(metrics_.Checks(app::ServiceMetrics::CheckOutcome::kInfected), 4u);
}

// Routes whose checker options are equal share one checker; a set that
// cannot be prepared is told for each route that has it.
TEST(PrepareSettingsTest, OneCheckerForEachDistinctSetOfOptions) {
  framework::Host host;
  app::GuardOptions options;
  options.nameRoutes = true;
  for (const char* name : {"plain", "same", "log1", "log2", "bad1", "bad2"}) {
    app::GuardRoute route;
    route.name = name;
    options.routes.push_back(route);
  }
  options.routes[1].checker = options.checker;  // the global options, given again
  checker::CheckerOptions log;
  log.action = checker::CheckAction::kLog;
  options.routes[2].checker = log;
  options.routes[3].checker = log;
  checker::CheckerOptions bad;
  bad.quarantineDir = "/proc/no-quarantine-here";
  options.routes[4].checker = bad;
  options.routes[5].checker = bad;
  app::PreparedSettings prepared;
  std::vector<app::PrepareFailure> failures;
  EXPECT_FALSE(app::PrepareSettings(host, options, {}, {}, &prepared, &failures));
  ASSERT_EQ(prepared.routes.size(), 6u);
  ASSERT_NE(prepared.checker, nullptr);
  EXPECT_EQ(prepared.routes[0].checker, prepared.checker);
  EXPECT_EQ(prepared.routes[1].checker, prepared.checker);
  ASSERT_NE(prepared.routes[2].checker, nullptr);
  EXPECT_NE(prepared.routes[2].checker, prepared.checker);
  EXPECT_EQ(prepared.routes[3].checker, prepared.routes[2].checker);
  EXPECT_EQ(prepared.routes[4].checker, nullptr);
  EXPECT_EQ(prepared.checkers.size(), 2u);
  ASSERT_EQ(failures.size(), 2u);
  for (size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i].route, 4 + i);
    EXPECT_EQ(failures[i].reason.rfind("quarantine: ", 0), 0u) << failures[i].reason;
  }

  // Only the global options bad: told once, as the global part's.
  options.checker = bad;
  for (app::GuardRoute& route : options.routes) {
    route.checker.reset();
  }
  failures.clear();
  EXPECT_FALSE(app::PrepareSettings(host, options, {}, {}, &prepared, &failures));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].route, app::PrepareFailure::kGlobal);
}

TEST(CheckerSwitchTest, ARouteNotNamedGetsTheFallback) {
  framework::Host host;
  app::CheckerSwitch checkers(host);
  auto fallback = std::make_shared<checker::MailChecker>(host, checker::CheckerOptions{});
  auto own = std::make_shared<checker::MailChecker>(host, checker::CheckerOptions{});
  checkers.Use(fallback, {{"own", own}});
  EXPECT_EQ(checkers.Current("own"), own);
  EXPECT_EQ(checkers.Current("gone"), fallback);
  EXPECT_EQ(checkers.Current(), fallback);
}

}  // namespace
}  // namespace app_test
