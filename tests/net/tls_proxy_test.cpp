// TLS in the TCP front end with real loopback sockets: upstream implicit TLS
// and STLS with the certificate checks, the refusals, a stalled handshake
// beside a running session, and TLS toward the client (implicit, and
// through the client's STLS).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/host.h"
#include "net/tcp_proxy.h"
#include "net/tls_context.h"
#include "net/tls_stream.h"
#include "tests/net/test_certificates.h"
#include "tests/net/test_sockets.h"

namespace monitor_test {
namespace {

// These tests run the proxy without a protocol handler: the monitor relays
// the sessions nobody claims.
monitor::MonitorOptions RelayingMonitor() {
  // Unclaimed sessions are passed on instead of needing a handler, which lets the echo upstreams
  // below stand in for a mail server.
  monitor::MonitorOptions options;
  options.relayUnclaimed = true;
  return options;
}

using net::ProxyOptions;
using net::TcpProxy;
using net::TlsContext;
using net::TlsStream;
using net::UpstreamSecurity;
using ReadResult = net::ConnectionStream::ReadResult;

// The one line a client gets when the upstream cannot be secured. Refused certificates, failed
// STLS and a dropped handshake all produce it; the reason goes to the log alone, so tests look
// there to tell the cases apart.
constexpr char kInsecureReply[] =
    "-ERR pop3guard cannot make a secure connection to the mail server\r\n";

// Reads from a TLS stream until the bytes end with `end` (or the stream
// ends, or the time-out); answers what was read.
std::string TlsReadUntil(TlsStream& stream, const std::string& end) {
  std::string bytes;
  // One deadline covers the whole read, so a peer that trickles bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  // The size test comes first because the subtraction is unsigned: with one byte read and an `end`
  // of two, 1 - 2 would wrap and compare() would throw. Only the tail is matched, so "a\nb" does
  // not stop a read for "\n".
  while (bytes.size() < end.size() ||
         bytes.compare(bytes.size() - end.size(), end.size(), end) != 0) {
    // poll() sees only the socket. Bytes the stream already holds would not wake it, so they are
    // read without polling.
    if (!stream.Buffered()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd in = {stream.Fd(), POLLIN, 0};
      // The count is tested before the call because poll() takes a negative time-out as "wait for
      // ever".
      if (left.count() <= 0 || poll(&in, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
    }
    uint8_t buffer[4096];
    size_t got = 0;
    std::string error;
    const ReadResult result = stream.Read(buffer, sizeof buffer, &got, &error);
    // Other results without data do not end the read: the loop goes round again under the same
    // deadline.
    if (result == ReadResult::kEnd || result == ReadResult::kError) {
      break;
    }
    if (result == ReadResult::kData) {
      bytes.append(reinterpret_cast<const char*>(buffer), got);
    }
  }
  // After a time-out or an early end this is a partial text or an empty one, so callers must check
  // the ending themselves.
  return bytes;
}

bool TlsSend(TlsStream& stream, const std::string& text) {
  return stream.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Over TLS: greets (unless `greeting` is empty), then answers every line
// with "+OK " and the line. Takes a duplicate of `fd`, which the upstream
// closes itself.
void TlsEcho(int fd, const std::shared_ptr<const TlsContext>& context,
             const std::string& greeting) {
  std::string error;
  std::unique_ptr<TlsStream> stream = TlsStream::Make(context, dup(fd), 30000, &error);
  // A failed handshake just ends the connection without failing the test, since some tests expect
  // the proxy to break off here.
  if (stream == nullptr || !stream->Handshake("", 30000, -1, &error)) {
    return;
  }
  // After STLS the greeting has already gone out in plain, so that path passes an empty one and
  // waits for the client's first line.
  if (!greeting.empty() && !TlsSend(*stream, greeting)) {
    return;
  }
  for (;;) {
    const std::string line = TlsReadUntil(*stream, "\n");
    // Emptiness is tested before back(), which is undefined on an empty string; a missing newline
    // means the stream ended or timed out. Lines that arrive together count as one: "A\nB\n" is
    // answered "+OK A\nB\n". Tests therefore send one line and await its answer before the next.
    if (line.empty() || line.back() != '\n' || !TlsSend(*stream, "+OK " + line)) {
      return;
    }
  }
}

class TlsProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() keeps the test body from running, so tests may use certs_ and
    // serverContext_ unchecked.
    ASSERT_EQ(certs_.Error(), "");
    std::string error;
    // This context plays both server parts: the upstream's in most tests, and the proxy's own
    // toward its clients in ListenTlsServesTlsClientsOnly.
    serverContext_ = TlsContext::ForClients(certs_.CertFile(), certs_.KeyFile(), &error);
    ASSERT_NE(serverContext_, nullptr) << error;
  }

  // Makes a new context on each call, which the test of simultaneous handshakes depends on. The
  // TLS client in ListenTlsServesTlsClientsOnly uses one too.
  std::shared_ptr<const TlsContext> UpstreamContext(const std::string& caFile, bool verify) {
    net::UpstreamTlsSettings settings;
    settings.caFile = caFile;
    settings.verify = verify;
    std::string error;
    std::shared_ptr<const TlsContext> context = TlsContext::ForUpstream(settings, &error);
    // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
    // function that answers one.
    EXPECT_NE(context, nullptr) << error;
    return context;
  }

  ProxyOptions Options(const std::string& upstream, UpstreamSecurity security,
                       const std::string& name, std::shared_ptr<const TlsContext> context) {
    ProxyOptions options;
    std::string error;
    EXPECT_EQ(net::ResolveAddress("127.0.0.1:0", true, &options.listen, &error), ERR_OK);
    EXPECT_EQ(net::ResolveAddress(upstream, false, &options.upstream, &error), ERR_OK);
    options.connectTimeoutMs = 30000;
    options.handshakeTimeoutMs = 30000;
    options.upstreamSecurity = security;
    options.upstreamName = name;
    options.upstreamTls = std::move(context);
    return options;
  }

  // Joins the collected lines, each with a newline, into one string to search. Tests call it after
  // proxy.Stop(), when the sessions' lines are in.
  std::string Log() const {
    std::lock_guard<std::mutex> lock(logMutex_);
    std::string all;
    for (const std::string& line : log_) {
      all += line + "\n";
    }
    return all;
  }

  TestCertificates certs_;
  std::shared_ptr<const TlsContext> serverContext_;
  framework::Host host_;
  // Guards log_, which the monitor's callback appends to while the test thread may be reading. It
  // is mutable because Log() is const.
  mutable std::mutex logMutex_;
  std::vector<std::string> log_;
  // Declared last on purpose: its callback uses logMutex_ and log_, and it refers to host_.
  // Members are destroyed in reverse order, so the monitor goes before all three.
  monitor::TrafficMonitor monitor_{host_,
                                   [this](const std::string& line) {
                                     std::lock_guard<std::mutex> lock(logMutex_);
                                     log_.push_back(line);
                                   },
                                   RelayingMonitor()};
};

// The plain start of a STLS server, then TLS with `answer` "+OK...".
void StlsEcho(int fd, const std::shared_ptr<const TlsContext>& context, std::string* sawFirst) {
  if (!SendText(fd, "+OK stls echo ready\r\n")) {
    return;
  }
  *sawFirst = ReadUntil(fd, "\n");
  // Only the exact line "STLS\r\n" leads on to TLS. Anything else ends the connection, and the
  // caller finds it in *sawFirst.
  if (*sawFirst == "STLS\r\n" && SendText(fd, "+OK begin TLS\r\n")) {
    TlsEcho(fd, context, "");
  }
}

TEST_F(TlsProxyTest, UpstreamTlsIsVerifiedAndCarriesTheDialogue) {
  struct Case {
    const char* name;
    UpstreamSecurity security;
    const char* greeting;
  };
  const Case cases[] = {
      {"implicit TLS", UpstreamSecurity::kImplicitTls, "+OK tls echo ready\r\n"},
      {"STLS", UpstreamSecurity::kStls, "+OK stls echo ready\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> firstLine;
    // A promise can be set only once and throws the second time. exchange(false) answers true to
    // the first connection alone, so a further one would leave the promise be.
    std::atomic<bool> first{true};
    TestUpstream upstream([&](int fd) {
      if (c.security == UpstreamSecurity::kStls) {
        std::string saw;
        StlsEcho(fd, serverContext_, &saw);
        if (first.exchange(false)) {
          firstLine.set_value(saw);
        }
      } else {
        TlsEcho(fd, serverContext_, c.greeting);
      }
    });
    TcpProxy proxy(&monitor_, Options(upstream.Address(), c.security, "localhost",
                                      UpstreamContext(certs_.CertFile(), true)));
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    ASSERT_GE(client, 0);
    // The server's own greeting, and nothing of the STLS exchange.
    EXPECT_EQ(ReadUntil(client, "\r\n"), c.greeting);
    ASSERT_TRUE(SendText(client, "USER bob\r\n"));
    EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK USER bob\r\n");
    close(client);
    // Stopping comes before both checks below: it ends the upstream connection, and with it the
    // echo loop inside StlsEcho.
    proxy.Stop();
    // The promise is set only after StlsEcho returns, hence after Stop(). For implicit TLS nobody
    // sets it, and get() would block for ever.
    if (c.security == UpstreamSecurity::kStls) {
      EXPECT_EQ(firstLine.get_future().get(), "STLS\r\n");
    }
    const std::string log = Log();
    // The searched text stops at "TLSv1.", so the minor version that was negotiated does not
    // matter.
    EXPECT_NE(log.find("upstream localhost (" + upstream.Address() + "): " +
                       (c.security == UpstreamSecurity::kStls ? "STLS" : "TLS") + ", TLSv1."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("certificate verified for localhost"), std::string::npos) << log;
  }
}

TEST_F(TlsProxyTest, CertificateNotAcceptedEndsTheConnection) {
  struct Case {
    const char* name;
    bool trustTheCertificate;  // --ca-file with it
    const char* upstreamName;
    const char* logged;  // the verifier's error
  };
  // Each case spoils one thing: the first lacks the trust but has the right name, the other two
  // trust the certificate but expect a name or address it does not carry.
  const Case cases[] = {
      {"no trust anchor", false, "localhost", "self-signed certificate"},
      {"another host name", true, "mail.example.org", "hostname mismatch"},
      {"an address the certificate does not name", true, "127.0.0.1", "IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The upstream itself is in order and would greet, so only the proxy's certificate check can
    // keep "+OK ready" from the client.
    TestUpstream upstream([&](int fd) { TlsEcho(fd, serverContext_, "+OK ready\r\n"); });
    TcpProxy proxy(
        &monitor_,
        Options(upstream.Address(), UpstreamSecurity::kImplicitTls, c.upstreamName,
                UpstreamContext(c.trustTheCertificate ? certs_.CertFile() : std::string(), true)));
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    ASSERT_GE(client, 0);
    // The client's own connection to the proxy succeeds; the refusal reaches it as a line of the
    // protocol, followed by the end of the stream.
    EXPECT_EQ(ReadUntil(client, "\r\n"), kInsecureReply);
    EXPECT_TRUE(WaitForEnd(client));
    close(client);
    proxy.Stop();
    const std::string log = Log();
    EXPECT_NE(log.find(std::string("the certificate was not accepted: ") + c.logged +
                       " (verification error "),
              std::string::npos)
        << log;
    // log_ is not cleared between cases, so this search covers the earlier cases of the loop as
    // well.
    EXPECT_EQ(log.find("connected to"), std::string::npos) << "no session was opened";
    EXPECT_EQ(monitor_.OpenSessionCount(), 0u);
  }
}

TEST_F(TlsProxyTest, InsecureUpstreamWorksAndWarns) {
  TestUpstream upstream([&](int fd) { TlsEcho(fd, serverContext_, "+OK ready\r\n"); });
  // The name is one that CertificateNotAcceptedEndsTheConnection sees refused as a mismatch, and
  // no CA file is given. With verification off the session opens all the same, and the log has to
  // say so.
  TcpProxy proxy(&monitor_, Options(upstream.Address(), UpstreamSecurity::kImplicitTls,
                                    "mail.example.org", UpstreamContext("", false)));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK ready\r\n");
  close(client);
  proxy.Stop();
  const std::string log = Log();
  EXPECT_NE(log.find("warning: client "), std::string::npos) << log;
  EXPECT_NE(log.find("certificate NOT verified (--insecure-upstream)"), std::string::npos) << log;
}

TEST_F(TlsProxyTest, StlsFailuresEndTheConnection) {
  struct Case {
    const char* name;
    const char* greeting;
    const char* answer;  // to STLS
    const char* logged;
  };
  // In the first case the proxy gives up on the greeting and sends no STLS, so its answer is never
  // used. A null answer, unlike an empty one, means closing without a word.
  const Case cases[] = {
      {"greeting not +OK", "-ERR go away\r\n", "", "STLS failed: the server's greeting is not +OK"},
      {"STLS refused", "+OK ready\r\n", "-ERR not now\r\n",
       "STLS failed: the server refused STLS: -ERR not now"},
      // Plain bytes after the answer could be anybody's: never taken.
      {"bytes after +OK", "+OK ready\r\n", "+OK\r\n+OK injected\r\n",
       "STLS failed: the server sent more than its answer to STLS in plain"},
      {"closed instead of answering", "+OK ready\r\n", nullptr,
       "STLS failed: the server closed the connection before its answer to STLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestUpstream upstream([&](int fd) {
      SendText(fd, c.greeting);
      // With a null answer the function returns here and TestUpstream closes the descriptor, which
      // is the "closed instead of answering" case.
      if (ReadUntil(fd, "\n") == "STLS\r\n" && c.answer != nullptr) {
        SendText(fd, c.answer);
        // Keeps the connection open until the proxy drops it. Returning at once would close it,
        // and the failure could then come from the close instead of the answer.
        WaitForEnd(fd);
      }
    });
    TcpProxy proxy(&monitor_, Options(upstream.Address(), UpstreamSecurity::kStls, "localhost",
                                      UpstreamContext(certs_.CertFile(), true)));
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    const int client = ConnectLoopback(proxy.ListenPort());
    EXPECT_EQ(ReadUntil(client, "\r\n"), kInsecureReply);
    EXPECT_TRUE(WaitForEnd(client));
    close(client);
    proxy.Stop();
    const std::string log = Log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("connected to"), std::string::npos) << "no session was opened";
  }
}

TEST_F(TlsProxyTest, StalledHandshakeDoesNotStallOtherSessions) {
  std::promise<void> stalled;
  std::promise<void> release;
  // The upstream thread waits on this; the promise is declared before `upstream`, so it outlives
  // the threads joined in its destructor.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  TestUpstream upstream([&](int fd) {
    // The first connection is the slow client's, because the fast client connects only after
    // `stalled` is set.
    if (first.exchange(false)) {
      // Takes the connection and never answers the handshake.
      stalled.set_value();
      released.wait();
      return;
    }
    TlsEcho(fd, serverContext_, "+OK ready\r\n");
  });
  TcpProxy proxy(&monitor_, Options(upstream.Address(), UpstreamSecurity::kImplicitTls, "localhost",
                                    UpstreamContext(certs_.CertFile(), true)));
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int slow = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(slow, 0);
  std::future<void> stalling = stalled.get_future();
  // The wait is bounded so that a proxy that never connects fails the test instead of hanging it.
  if (stalling.wait_for(kSocketWait) != std::future_status::ready) {
    // FAIL() returns from the test, and the upstream's destructor joins its threads. One still
    // waiting for `release` would block that join for ever.
    release.set_value();
    FAIL() << "the first upstream connection never came";
  }
  const int fast = ConnectLoopback(proxy.ListenPort());
  // A greeting and a full exchange must get through while the slow session is still in its
  // handshake.
  EXPECT_EQ(ReadUntil(fast, "\r\n"), "+OK ready\r\n");
  SendText(fast, "NOOP\r\n");
  EXPECT_EQ(ReadUntil(fast, "\r\n"), "+OK NOOP\r\n");
  close(fast);
  // The stalled server function now returns and its descriptor is closed, so the proxy's pending
  // handshake fails and the slow client gets its refusal.
  release.set_value();
  // The stalled one fails once its server lets go.
  EXPECT_EQ(ReadUntil(slow, "\r\n"), kInsecureReply);
  close(slow);
  proxy.Stop();
}

// A server that takes the connection and never answers the handshake is
// given up after the handshake's own time-out, which the log line names.
TEST_F(TlsProxyTest, AStalledHandshakeEndsAtTheHandshakeTimeout) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestUpstream upstream([&](int) { released.wait(); });
  ProxyOptions options = Options(upstream.Address(), UpstreamSecurity::kImplicitTls, "localhost",
                                 UpstreamContext(certs_.CertFile(), true));
  options.handshakeTimeoutMs = 200;
  options.handshakeTimeoutSetting = "--handshake-timeout";
  TcpProxy proxy(&monitor_, options);
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
  const int client = ConnectLoopback(proxy.ListenPort());
  ASSERT_GE(client, 0);
  EXPECT_EQ(ReadUntil(client, "\r\n"), kInsecureReply);
  close(client);
  release.set_value();
  proxy.Stop();
  const std::string log = Log();
  EXPECT_NE(log.find("TLS handshake timed out (--handshake-timeout)"), std::string::npos) << log;
}

// One upstream context serves every session's handshake at once: what a
// verification works out about the trusted certificates is worked out before
// the context is shared (under the thread sanitizer, a fresh context's first
// verifications raced on it).
TEST_F(TlsProxyTest, HandshakesAtOnceShareOneFreshUpstreamContext) {
  constexpr int kSessions = 6;
  constexpr int kRounds = 5;
  // Only the first verifications on a context are of interest, so each round builds a new one
  // through UpstreamContext().
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::mutex mutex;
    std::condition_variable allIn;
    int arrived = 0;
    TestUpstream upstream([&](int fd) {
      {
        // Every server begins its handshake once all connections are in.
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        allIn.notify_all();
        // The sixth arrival satisfies the condition and frees all the waiting servers together.
        // The time-out keeps a missing connection from blocking the upstream's join; the handshake
        // is then tried anyway.
        allIn.wait_for(lock, kSocketWait, [&] { return arrived >= kSessions; });
      }
      TlsEcho(fd, serverContext_, "+OK ready\r\n");
    });
    TcpProxy proxy(&monitor_, Options(upstream.Address(), UpstreamSecurity::kImplicitTls,
                                      "localhost", UpstreamContext(certs_.CertFile(), true)));
    std::string error;
    ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;
    std::vector<int> clients;
    for (int i = 0; i < kSessions; ++i) {
      // All clients connect before any of them reads: no greeting can come until the sixth
      // connection is in, so reading inside this loop would stall.
      clients.push_back(ConnectLoopback(proxy.ListenPort()));
      ASSERT_GE(clients.back(), 0);
    }
    for (const int client : clients) {
      EXPECT_EQ(ReadUntil(client, "\r\n"), "+OK ready\r\n");
      close(client);
    }
    proxy.Stop();
  }
}

TEST_F(TlsProxyTest, ListenTlsServesTlsClientsOnly) {
  TestUpstream upstream([](int fd) {
    SendText(fd, "+OK plain echo ready\r\n");
    for (;;) {
      const std::string line = ReadUntil(fd, "\n");
      if (line.empty() || line.back() != '\n' || !SendText(fd, "+OK " + line)) {
        return;
      }
    }
  });
  // Plain toward the upstream, so no name and no context are needed; TLS is used on the client's
  // side only.
  ProxyOptions options = Options(upstream.Address(), UpstreamSecurity::kPlain, "", nullptr);
  options.clientTls = serverContext_;
  TcpProxy proxy(&monitor_, options);
  std::string error;
  ASSERT_EQ(proxy.Start(&error), ERR_OK) << error;

  // The stream takes the socket itself, not a duplicate as in TlsEcho, so the test does not close
  // it separately.
  std::unique_ptr<TlsStream> client = TlsStream::Make(
      UpstreamContext(certs_.CertFile(), true), ConnectLoopback(proxy.ListenPort()), 30000, &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->Handshake("localhost", 30000, -1, &error)) << error;
  EXPECT_EQ(TlsReadUntil(*client, "\r\n"), "+OK plain echo ready\r\n");
  ASSERT_TRUE(TlsSend(*client, "STAT\r\n"));
  EXPECT_EQ(TlsReadUntil(*client, "\r\n"), "+OK STAT\r\n");
  // The STLS answer and the CAPA filter work over TLS too.
  ASSERT_TRUE(TlsSend(*client, "STLS\r\n"));
  // The upstream would have echoed "+OK STLS", so "-ERR " shows that the proxy answered by itself.
  // rfind() from position 0 matches only at the start of the reply.
  EXPECT_EQ(TlsReadUntil(*client, "\r\n").rfind("-ERR ", 0), 0u);
  client->Shutdown();
  client.reset();

  // A client that speaks plain to the TLS port gets nothing through.
  const int plain = ConnectLoopback(proxy.ListenPort());
  ASSERT_TRUE(SendText(plain, "USER bob\r\n"));
  // Whatever the proxy sends before it closes is dropped here; the check is that "USER bob", which
  // is no TLS handshake, ends the connection.
  EXPECT_TRUE(WaitForEnd(plain));
  close(plain);
  proxy.Stop();
  const std::string log = Log();
  EXPECT_NE(log.find("TLS with the client: TLSv1."), std::string::npos) << log;
  EXPECT_NE(log.find("TLS with the client failed: "), std::string::npos) << log;
}

TEST_F(TlsProxyTest, ContextsRefuseFilesThatCannotServe) {
  struct Case {
    const char* name;
    bool server;
    std::string first;   // certificate (server) or CA file (upstream)
    std::string second;  // key (server)
    const char* error;
  };
  // The key of another certificate is the case where both files are usable alone and only the pair
  // is wrong.
  const Case cases[] = {
      {"no PEM in the certificate", true, certs_.GarbageFile(), certs_.KeyFile(),
       "cannot use the certificate "},
      {"no PEM in the key", true, certs_.CertFile(), certs_.GarbageFile(), "cannot use the key "},
      {"a key of another certificate", true, certs_.CertFile(), certs_.OtherKeyFile(),
       "does not belong to the certificate"},
      {"no certificate in the CA file", false, certs_.GarbageFile(), "", "cannot use --ca-file "},
      {"a missing CA file", false, certs_.GarbageFile() + ".missing", "", "cannot use --ca-file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::shared_ptr<const TlsContext> context;
    if (c.server) {
      context = TlsContext::ForClients(c.first, c.second, &error);
    } else {
      net::UpstreamTlsSettings settings;
      settings.caFile = c.first;
      context = TlsContext::ForUpstream(settings, &error);
    }
    EXPECT_EQ(context, nullptr);
    // Only a part of the message is compared, so the rest of its wording may change.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// A plain server for the client STLS tests: a CAPA listing that offers
// STLS and PIPELINING itself, a message for RETR, "+OK LINE" for anything
// else; every line it got is kept in `lines`.
void ServeListing(int fd, std::mutex* mutex, std::vector<std::string>* lines) {
  SendText(fd, "+OK plain ready\r\n");
  std::string pending;  // read, not answered yet
  for (;;) {
    size_t lf = pending.find('\n');
    if (lf == std::string::npos) {
      const std::string more = ReadUntil(fd, "\n");
      if (more.empty()) {
        return;
      }
      pending += more;
      continue;
    }
    const std::string line = pending.substr(0, lf + 1);
    pending.erase(0, lf + 1);
    {
      std::lock_guard<std::mutex> lock(*mutex);
      lines->push_back(line);
    }
    const std::string answer =
        line == "CAPA\r\n"     ? "+OK caps\r\nTOP\r\nSTLS\r\nPIPELINING\r\nUSER\r\n.\r\n"
        : line == "RETR 1\r\n" ? "+OK 20 octets\r\nSubject: s\r\n\r\nbody\r\n.\r\n"
                               : "+OK " + line;
    if (!SendText(fd, answer)) {
      return;
    }
  }
}

class ClientStlsTest : public TlsProxyTest {
 protected:
  void SetUp() override {
    TlsProxyTest::SetUp();
    upstream_ = std::make_unique<TestUpstream>(
        [this](int fd) { ServeListing(fd, &linesMutex_, &serverLines_); });
  }

  // A proxy offering STLS to its plain clients (none with `offer` false).
  std::unique_ptr<TcpProxy> StartProxy(bool offer, uint32_t handshakeTimeoutMs = 30000) {
    ProxyOptions options = Options(upstream_->Address(), UpstreamSecurity::kPlain, "", nullptr);
    options.clientStls = offer ? serverContext_ : nullptr;
    options.handshakeTimeoutMs = handshakeTimeoutMs;
    options.handshakeTimeoutSetting = "--handshake-timeout";
    auto proxy = std::make_unique<TcpProxy>(&monitor_, options);
    std::string error;
    EXPECT_EQ(proxy->Start(&error), ERR_OK) << error;
    return proxy;
  }

  std::vector<std::string> ServerLines() {
    std::lock_guard<std::mutex> lock(linesMutex_);
    return serverLines_;
  }

  std::mutex linesMutex_;
  std::vector<std::string> serverLines_;
  std::unique_ptr<TestUpstream> upstream_;
};

const std::string kOfferedCaps = "+OK caps\r\nSTLS\r\nTOP\r\nUSER\r\n.\r\n";
const std::string kPlainCaps = "+OK caps\r\nTOP\r\nUSER\r\n.\r\n";

TEST_F(ClientStlsTest, StlsIsAnsweredInItsTurnAndTheDialogueGoesOnInsideTls) {
  std::unique_ptr<TcpProxy> proxy = StartProxy(true);
  const int fd = ConnectLoopback(proxy->ListenPort());
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "+OK plain ready\r\n");
  ASSERT_TRUE(SendText(fd, "CAPA\r\n"));
  EXPECT_EQ(ReadUntil(fd, ".\r\n"), kOfferedCaps);
  // Held until the NOOP before it is answered; then "+OK" in its turn.
  ASSERT_TRUE(SendText(fd, "NOOP\r\nSTLS\r\n"));
  EXPECT_EQ(ReadUntil(fd, "negotiation\r\n"), "+OK NOOP\r\n+OK begin TLS negotiation\r\n");

  std::string error;
  std::unique_ptr<TlsStream> client =
      TlsStream::Make(UpstreamContext(certs_.CertFile(), true), fd, 30000, &error);
  ASSERT_NE(client, nullptr) << error;
  ASSERT_TRUE(client->Handshake("localhost", 30000, -1, &error)) << error;
  // Inside TLS: STLS is no longer offered, nor taken; the rest goes on.
  ASSERT_TRUE(TlsSend(*client, "CAPA\r\nSTLS\r\nUSER bob\r\nRETR 1\r\n"));
  EXPECT_EQ(TlsReadUntil(*client, "body\r\n.\r\n"),
            kPlainCaps + "-ERR STLS is not available now\r\n+OK USER bob\r\n" +
                "+OK 20 octets\r\nSubject: s\r\n\r\nbody\r\n.\r\n");
  client->Shutdown();
  client.reset();
  proxy->Stop();
  // The server never saw a STLS.
  EXPECT_EQ(ServerLines(), (std::vector<std::string>{"CAPA\r\n", "NOOP\r\n", "CAPA\r\n",
                                                     "USER bob\r\n", "RETR 1\r\n"}));
  const std::string log = Log();
  EXPECT_NE(log.find("the client asked for STLS, answered +OK"), std::string::npos) << log;
  EXPECT_NE(log.find(": STLS with the client: TLSv1."), std::string::npos) << log;
  EXPECT_NE(log.find("answered -ERR (TLS is on already)"), std::string::npos) << log;
}

// In plain, what becomes of a STLS the proxy does not take up, and of a
// client that does not go on to a handshake.
TEST_F(ClientStlsTest, StlsNotTakenIsRefusedOrEndsTheSession) {
  struct Case {
    const char* name;
    bool offer;
    std::string send;        // after the greeting
    std::string expect;      // read back, up to its end
    bool ends;               // the session ends (else it goes on in plain)
    std::string logged;      // the reason in the log
    std::string afterwards;  // then sent in plain, with answers that end with "\r\n"
  };
  const Case cases[] = {
      {"pipelined behind STLS: ended before any answer", true, "STLS\r\nUSER bob\r\n", "", true,
       "the client sent commands behind its STLS, before TLS began", ""},
      {"pipelined behind STLS, cut in the command word", true, "STLS\r\nUS", "", true,
       "the client sent commands behind its STLS, before TLS began", ""},
      {"after USER: refused, CAPA no longer offers it", true, "USER bob\r\nSTLS\r\nCAPA\r\n",
       "+OK USER bob\r\n-ERR STLS is not available now\r\n" + kPlainCaps, false,
       "answered -ERR (only CAPA and NOOP may come before it)", "NOOP\r\n"},
      {"no certificate: refused, never offered", false, "CAPA\r\nSTLS\r\n",
       kPlainCaps + "-ERR STLS is not available through pop3guard\r\n", false,
       "the client asked for STLS, answered -ERR", "NOOP\r\n"},
      {"plain commands where the handshake belongs", true, "STLS\r\n",
       "+OK begin TLS negotiation\r\n", true, "STLS with the client failed: ", "USER bob\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TcpProxy> proxy = StartProxy(c.offer);
    const int fd = ConnectLoopback(proxy->ListenPort());
    EXPECT_EQ(ReadUntil(fd, "\r\n"), "+OK plain ready\r\n");
    ASSERT_TRUE(SendText(fd, c.send));
    if (!c.expect.empty()) {
      EXPECT_EQ(ReadUntil(fd, c.expect.substr(c.expect.size() - 4)), c.expect);
    }
    if (!c.afterwards.empty()) {
      ASSERT_TRUE(SendText(fd, c.afterwards));
      if (!c.ends) {
        EXPECT_EQ(ReadUntil(fd, "\r\n"), "+OK " + c.afterwards);
      }
    }
    if (c.ends) {
      EXPECT_TRUE(WaitForEnd(fd));
    }
    close(fd);
    proxy->Stop();
    const std::string log = Log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    for (const std::string& line : ServerLines()) {
      EXPECT_NE(line, "STLS\r\n");
    }
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.clear();
  }
}

TEST_F(ClientStlsTest, AClientThatNeverShakesHandsEndsAtTheHandshakeTimeout) {
  std::unique_ptr<TcpProxy> proxy = StartProxy(true, 200);
  const int fd = ConnectLoopback(proxy->ListenPort());
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "+OK plain ready\r\n");
  ASSERT_TRUE(SendText(fd, "STLS\r\n"));
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "+OK begin TLS negotiation\r\n");
  EXPECT_TRUE(WaitForEnd(fd));
  close(fd);
  proxy->Stop();
  const std::string log = Log();
  EXPECT_NE(log.find("STLS with the client failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("(--handshake-timeout)"), std::string::npos) << log;
}

}  // namespace
}  // namespace monitor_test
