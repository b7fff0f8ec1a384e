// The gate of "--unrecognised close": who speaks first on a new connection,
// and whether the server's first bytes begin a POP3 status line.
#include "net/greeting_gate.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/plain_stream.h"
#include "tests/net/test_sockets.h"

namespace monitor_test {
namespace {

using net::GreetingGate;
using Verdict = GreetingGate::Verdict;
using Start = GreetingGate::Start;

constexpr std::chrono::milliseconds kShort(50);

// Both ends of one stream socket; closed at the end.
struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  // The end the gate uses, and the peer's.
  int Near() const { return fds[0]; }
  int Far() const { return fds[1]; }
  void CloseFar() {
    close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(GreetingGateTest, JudgesTheServersFirstBytes) {
  const struct {
    const char* bytes;
    Start start;
  } cases[] = {
      {"", Start::kUndecided},
      {"+", Start::kUndecided},
      {"+O", Start::kUndecided},
      {"+o", Start::kUndecided},
      {"-", Start::kUndecided},
      {"-E", Start::kUndecided},
      {"-er", Start::kUndecided},
      {"+OK", Start::kStatusLine},
      {"+OK POP3 ready\r\n", Start::kStatusLine},
      {"+ok ready", Start::kStatusLine},  // any letter case, as the handler takes it
      {"-ERR", Start::kStatusLine},
      {"-err busy\r\n", Start::kStatusLine},
      {"+OX", Start::kOther},
      {"+ go on\r\n", Start::kOther},  // an SASL continuation is no greeting
      {"-EX", Start::kOther},
      {"-E\r\n", Start::kOther},
      {"HTTP/1.1 200 OK\r\n", Start::kOther},
      {"* OK IMAP4rev1 ready\r\n", Start::kOther},
      {"220 mail.example.org ESMTP\r\n", Start::kOther},
      {"SSH-2.0-OpenSSH_9.2\r\n", Start::kOther},
      {"\x16\x03\x01", Start::kOther},  // a TLS record
      {" +OK", Start::kOther},          // nothing may come before the status
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(GreetingGate::Judge(c.bytes), c.start);
  }
}

TEST(GreetingGateTest, WaitsForTheFirstSpeaker) {
  enum class Act { kServerSpeaks, kClientSpeaks, kBothSpeak, kClientCloses, kNothing, kStop };
  const struct {
    const char* name;
    Act act;
    Verdict verdict;
  } cases[] = {
      {"the server speaks first", Act::kServerSpeaks, Verdict::kPop3},
      {"the client speaks first", Act::kClientSpeaks, Verdict::kClientFirst},
      // The client cannot have seen a greeting: nothing was passed on yet.
      {"both have spoken", Act::kBothSpeak, Verdict::kClientFirst},
      {"the client closes", Act::kClientCloses, Verdict::kEnded},
      {"nobody speaks", Act::kNothing, Verdict::kTimedOut},
      {"the proxy stops", Act::kStop, Verdict::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair client;
    Pair server;
    const int stop = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    switch (c.act) {
      case Act::kServerSpeaks:
        ASSERT_TRUE(SendText(server.Far(), "+OK ready\r\n"));
        break;
      case Act::kClientSpeaks:
        ASSERT_TRUE(SendText(client.Far(), "GET / HTTP/1.1\r\n"));
        break;
      case Act::kBothSpeak:
        ASSERT_TRUE(SendText(server.Far(), "+OK ready\r\n"));
        ASSERT_TRUE(SendText(client.Far(), "USER a\r\n"));
        break;
      case Act::kClientCloses:
        client.CloseFar();
        break;
      case Act::kNothing:
        break;
      case Act::kStop: {
        const uint64_t one = 1;
        ASSERT_EQ(write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        break;
      }
    }
    GreetingGate gate(c.act == Act::kNothing ? kShort : kSocketWait, stop);
    std::string why;
    EXPECT_EQ(gate.WaitForServer(client.Near(), server.Near(), &why), c.verdict) << why;
    if (c.verdict != Verdict::kPop3) {
      EXPECT_FALSE(why.empty());
    }
    // Nothing was read from either side.
    char probe = 0;
    if (c.act == Act::kServerSpeaks || c.act == Act::kBothSpeak) {
      EXPECT_EQ(recv(server.Near(), &probe, 1, MSG_PEEK | MSG_DONTWAIT), 1);
    }
    if (c.act == Act::kClientSpeaks || c.act == Act::kBothSpeak) {
      EXPECT_EQ(recv(client.Near(), &probe, 1, MSG_PEEK | MSG_DONTWAIT), 1);
    }
    close(stop);
  }
}

TEST(GreetingGateTest, ReadsTheServersFirstBytesUntilTheyAreJudged) {
  const struct {
    const char* name;
    std::string sent;
    bool closeAfter;
    Verdict verdict;
    std::string read;  // what the gate keeps
  } cases[] = {
      {"a greeting", "+OK POP3 ready <1.2@x>\r\n", false, Verdict::kPop3,
       "+OK POP3 ready <1.2@x>\r\n"},
      {"a refusal", "-ERR too busy\r\n", true, Verdict::kPop3, "-ERR too busy\r\n"},
      {"the first word only", "+OK", false, Verdict::kPop3, "+OK"},
      {"HTTP", "HTTP/1.0 400 Bad Request\r\n\r\n", false, Verdict::kNotPop3,
       "HTTP/1.0 400 Bad Request\r\n\r\n"},
      {"IMAP", "* OK ready\r\n", false, Verdict::kNotPop3, "* OK ready\r\n"},
      {"part of a word, then the end", "-E", true, Verdict::kEnded, "-E"},
      {"part of a word, then nothing", "+O", false, Verdict::kTimedOut, "+O"},
      {"nothing, then the end", "", true, Verdict::kEnded, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair server;
    if (!c.sent.empty()) {
      ASSERT_TRUE(SendText(server.Far(), c.sent));
    }
    if (c.closeAfter) {
      server.CloseFar();
    }
    // The stream owns the near end from here on.
    auto stream = std::make_unique<net::PlainStream>(server.Near());
    server.fds[0] = -1;
    GreetingGate gate(c.verdict == Verdict::kTimedOut ? kShort : kSocketWait, -1);
    std::string bytes;
    std::string why;
    EXPECT_EQ(gate.ReadStatusStart(stream.get(), &bytes, &why), c.verdict) << why;
    EXPECT_EQ(bytes, c.read);
  }
}

TEST(GreetingGateTest, AStatusLineThatComesInPiecesIsWaitedFor) {
  Pair server;
  ASSERT_TRUE(SendText(server.Far(), "-"));
  auto stream = std::make_unique<net::PlainStream>(server.Near());
  server.fds[0] = -1;
  GreetingGate gate(kSocketWait, -1);
  std::string bytes;
  std::string why;
  std::thread rest([&] {
    // Sent while the gate waits or before it reads: the verdict is the same.
    SendText(server.Far(), "E");
    SendText(server.Far(), "RR not now\r\n");
  });
  EXPECT_EQ(gate.ReadStatusStart(stream.get(), &bytes, &why), Verdict::kPop3) << why;
  rest.join();
  // Whatever was read is kept; the rest is still in the socket.
  EXPECT_GE(bytes.size(), GreetingGate::kDecisiveLength);
  EXPECT_EQ(bytes, std::string("-ERR not now\r\n").substr(0, bytes.size()));
}

}  // namespace
}  // namespace monitor_test
