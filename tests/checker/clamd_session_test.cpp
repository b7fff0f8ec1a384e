// ClamdScanner's sessions (zIDSESSION on a unix socket) against scripted
// clamd peers: one connection for many messages, replies that must carry
// the request's number, sessions that clamd ends between messages or under
// a request, and every way a reply in a session can be wrong, none of which
// may come out clean.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checker/clamd_scanner.h"
#include "tests/checker/fake_daemon.h"

namespace checker {
namespace {

using checker_test::ClamdSessionReader;
using checker_test::FakeDaemon;
using checker_test::WriteAll;
using Got = ClamdSessionReader::Got;

constexpr auto kLong = std::chrono::seconds(60);

ClamdScanner SessionScanner(const std::string& address, std::chrono::milliseconds timeout = kLong,
                            ClamdSessionLimits limits = {}) {
  ScannerAddress parsed;
  std::string error;
  EXPECT_TRUE(ScannerAddress::Parse("--clamd", address, &parsed, &error)) << error;
  return ClamdScanner(parsed, timeout, limits);
}

// Each reading starts the message again.
MessageSource Source(const std::string& message) {
  return [&message] { return StringBlockReader(message); };
}

// Waits for the client to close without reading what it sent.
void WaitForHangUp(int fd) {
  pollfd pfd{fd, POLLRDHUP, 0};
  ::poll(&pfd, 1, 60 * 1000);
}

// A clamd that answers every request of its session: FOUND when the
// message holds "bad", else OK. Records what it got.
struct ServingClamd {
  std::mutex mutex;
  std::vector<std::string> messages;
  std::atomic<int> ends{0};  // zEND seen

  FakeDaemon::Handler Handler() {
    return [this](int fd) {
      ClamdSessionReader session(fd);
      std::string message;
      for (;;) {
        const Got got = session.Next(&message);
        if (got == Got::kEnd) {
          ++ends;
          return;
        }
        if (got != Got::kInstream) return;
        {
          std::lock_guard<std::mutex> lock(mutex);
          messages.push_back(message);
        }
        const bool bad = message.find("bad") != std::string::npos;
        if (!WriteAll(fd, session.Numbered(bad ? "stream: Bad.Thing FOUND" : "stream: OK"))) {
          return;
        }
      }
    };
  }
};

TEST(ClamdSessionTest, ManyMessagesGoThroughOneSessionWithNumberedReplies) {
  ServingClamd clamd;
  FakeDaemon daemon(clamd.Handler());
  const ClamdScanner scanner = SessionScanner(daemon.Address());
  std::vector<std::string> sent;
  for (int n = 0; n < 6; ++n) {
    // Larger than a chunk now and then, so a request spans several.
    sent.push_back("Subject: " + std::to_string(n) + "\r\n\r\n" +
                   std::string(n % 3 == 2 ? 3 * ClamdScanner::kChunkSize + 7 : 100, 'x') +
                   (n == 3 ? "bad" : ""));
    const ScanOutcome outcome = scanner.ScanFrom(Source(sent.back()));
    if (n == 3) {
      EXPECT_EQ(outcome.verdict, CheckVerdict::kInfected) << outcome.detail;
      EXPECT_EQ(outcome.signature, "Bad.Thing");
    } else {
      EXPECT_EQ(outcome.verdict, CheckVerdict::kClean) << n << ": " << outcome.detail;
    }
    EXPECT_EQ(scanner.IdleSessions(), 1u);
  }
  EXPECT_EQ(daemon.Connections(), 1);
  std::lock_guard<std::mutex> lock(clamd.mutex);
  EXPECT_EQ(clamd.messages, sent);
}

struct SessionCase {
  const char* name;
  // Serves the scanner's first request in a fresh session.
  std::function<void(int fd, ClamdSessionReader& session)> peer;
  CheckVerdict verdict;
  const char* detail;  // in the outcome's detail
  bool timedOut = false;
};

constexpr size_t kMessageBytes = 1024 * 1024;

// Reads the whole first request, then writes `pieces` one by one.
std::function<void(int, ClamdSessionReader&)> Answers(std::vector<std::string> pieces) {
  return [pieces](int fd, ClamdSessionReader& session) {
    std::string message;
    if (session.Next(&message) != Got::kInstream) return;
    for (const std::string& piece : pieces) {
      if (!WriteAll(fd, piece)) return;
    }
    WaitForHangUp(fd);
  };
}

std::string Nul(const std::string& text) { return text + std::string(1, '\0'); }

// Only a whole reply numbered for the request, after the whole stream, with
// nothing behind it, is a verdict; the session is kept after it alone.
TEST(ClamdSessionTest, EveryReplyInASession) {
  const std::vector<SessionCase> cases = {
      {"OK numbered", Answers({Nul("1: stream: OK")}), CheckVerdict::kClean, "clamd: OK"},
      {"FOUND numbered", Answers({Nul("1: stream: Bad.Thing FOUND")}), CheckVerdict::kInfected,
       "Bad.Thing"},
      {"OK byte by byte",
       Answers({"1", ":", " ", "s", "t", "r", "e", "a", "m", ":", " ", "O", "K", Nul("")}),
       CheckVerdict::kClean, "clamd: OK"},
      {"unnumbered OK", Answers({Nul("stream: OK")}), CheckVerdict::kError,
       "answered without a request number where the answer to request 1 was due: stream: OK"},
      {"OK for another request", Answers({Nul("2: stream: OK")}), CheckVerdict::kError,
       "answered request 2 where the answer to request 1 was due: 2: stream: OK"},
      {"OK numbered 0", Answers({Nul("0: stream: OK")}), CheckVerdict::kError,
       "without a request number"},
      {"numbered error", Answers({Nul("1: stream: Oops ERROR")}), CheckVerdict::kError,
       "clamd: stream: Oops ERROR"},
      {"more after the reply", Answers({Nul("1: stream: OK") + "x"}), CheckVerdict::kError,
       "sent more after its reply: stream: OK"},
      {"dies in the middle of its reply",
       [](int fd, ClamdSessionReader& session) {
         std::string message;
         if (session.Next(&message) == Got::kInstream) WriteAll(fd, "1: stream: O");
       },
       CheckVerdict::kError, "truncated clamd reply: 1: stream: O"},
      {"closes without a reply",
       [](int, ClamdSessionReader& session) {
         std::string message;
         session.Next(&message);
       },
       CheckVerdict::kError, "closed the connection without a reply"},
      {"OK right after the command, the stream unread",
       [](int fd, ClamdSessionReader& session) {
         std::string message;
         if (session.Next(&message, 0) == Got::kInstream && WriteAll(fd, Nul("1: stream: OK"))) {
           WaitForHangUp(fd);
         }
       },
       CheckVerdict::kError, "answered before the end of the message: stream: OK"},
      {"size limit before the end",
       [](int fd, ClamdSessionReader& session) {
         std::string message;
         if (session.Next(&message, 70000) == Got::kInstream) {
           WriteAll(fd, Nul("1: INSTREAM size limit exceeded. ERROR"));
         }
       },
       CheckVerdict::kError,
       "answered before the end of the message: INSTREAM size limit exceeded. ERROR"},
      {"never answers", Answers({}), CheckVerdict::kError, "waiting for the reply timed out", true},
  };
  const std::string message = "Subject: x\r\n\r\n" + std::string(kMessageBytes, 'b');
  for (const SessionCase& c : cases) {
    FakeDaemon daemon([&c](int fd) {
      ClamdSessionReader session(fd);
      c.peer(fd, session);
    });
    const ClamdScanner scanner = SessionScanner(
        daemon.Address(), c.timedOut ? std::chrono::milliseconds(500) : std::chrono::seconds(60));
    const ScanOutcome outcome = scanner.ScanFrom(Source(message));
    EXPECT_EQ(outcome.verdict, c.verdict) << c.name << ": " << outcome.detail;
    EXPECT_NE(outcome.detail.find(c.detail), std::string::npos) << c.name << ": " << outcome.detail;
    EXPECT_EQ(outcome.timedOut, c.timedOut) << c.name;
    // Only a session that gave a verdict is kept; a fresh one is never
    // sent the message twice.
    EXPECT_EQ(scanner.IdleSessions(), c.verdict == CheckVerdict::kError ? 0u : 1u) << c.name;
    EXPECT_EQ(daemon.Connections(), 1) << c.name;
  }
}

// A session clamd that answers right after the command and closes, the
// stream unread: whether the answer comes before the last write or after
// it, before the close or behind it, it is never a verdict.
TEST(ClamdSessionTest, AnAnswerBeforeTheStreamThenACloseIsNoVerdict) {
  FakeDaemon daemon([](int fd) {
    if (checker_test::ReadExactly(fd, 21)) WriteAll(fd, Nul("1: stream: OK"));
  });
  for (size_t size : {100, 1024, 20 * 1024, 300 * 1024}) {
    for (int round = 0; round < 20; ++round) {
      const std::string message(size, 'e');
      const ScanOutcome outcome = SessionScanner(daemon.Address()).ScanFrom(Source(message));
      ASSERT_EQ(outcome.verdict, CheckVerdict::kError) << size << ": " << outcome.detail;
      EXPECT_NE(outcome.detail.find("answered before the end of the message: stream: OK"),
                std::string::npos)
          << size << ": " << outcome.detail;
    }
  }
}

// A clamd whose first connection answers request 1 and then does `second`
// with the session; later connections serve every request.
struct SecondRequestCase {
  const char* name;
  std::function<void(int fd, ClamdSessionReader& session)> second;
  bool resend;  // the second message goes again on a fresh connection
  CheckVerdict verdict;
  const char* detail;
  // The next scan starts once the first connection is closed: the pool
  // sees it before handing the session out (else clamd's end comes under
  // the request).
  bool closedFirst = false;
};

TEST(ClamdSessionTest, ASessionClamdEndsOrSpoilsAtTheSecondRequest) {
  const std::vector<SecondRequestCase> cases = {
      {"closed between the messages",
       [](int fd, ClamdSessionReader&) { ::shutdown(fd, SHUT_RDWR); }, true, CheckVerdict::kClean,
       "clamd: OK", true},
      {"its idle time-out line, then closed",
       [](int fd, ClamdSessionReader&) { WriteAll(fd, "COMMAND READ TIMED OUT\n"); }, true,
       CheckVerdict::kClean, "clamd: OK", true},
      {"its idle time-out line under the request",
       [](int fd, ClamdSessionReader& session) {
         std::string message;
         session.Next(&message, 1);
         WriteAll(fd, "COMMAND READ TIMED OUT\n");
       },
       true, CheckVerdict::kClean, "clamd: OK"},
      {"closed under the request, nothing said",
       [](int, ClamdSessionReader& session) {
         std::string message;
         session.Next(&message, 1);
       },
       true, CheckVerdict::kClean, "clamd: OK"},
      {"dies in the middle of the reply",
       [](int fd, ClamdSessionReader& session) {
         std::string message;
         if (session.Next(&message) == Got::kInstream) WriteAll(fd, "2: stre");
       },
       false, CheckVerdict::kError, "truncated clamd reply: 2: stre"},
      {"answers with the first request's number",
       [](int fd, ClamdSessionReader& session) {
         std::string message;
         if (session.Next(&message) == Got::kInstream) WriteAll(fd, Nul("1: stream: OK"));
         WaitForHangUp(fd);
       },
       false, CheckVerdict::kError,
       "answered request 1 where the answer to request 2 was due: 1: stream: OK"},
  };
  for (const SecondRequestCase& c : cases) {
    std::mutex mutex;
    std::condition_variable changed;
    bool firstTaken = false;  // the scanner has the first verdict
    bool firstDone = false;   // the first connection has done `second`
    ServingClamd serving;
    const FakeDaemon::Handler serve = serving.Handler();
    std::atomic<int> accepted{0};
    FakeDaemon daemon([&](int fd) {
      if (++accepted > 1) {
        serve(fd);
        return;
      }
      ClamdSessionReader session(fd);
      std::string message;
      if (session.Next(&message) == Got::kInstream) WriteAll(fd, session.Numbered("stream: OK"));
      {
        // Nothing more until the scanner has taken the reply whole.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, kLong, [&] { return firstTaken; });
      }
      c.second(fd, session);
      ::shutdown(fd, SHUT_RDWR);
      std::lock_guard<std::mutex> lock(mutex);
      firstDone = true;
      changed.notify_all();
    });
    const ClamdScanner scanner = SessionScanner(daemon.Address());
    const std::string first = "Subject: 1\r\n\r\nfirst";
    const std::string second = "Subject: 2\r\n\r\n" + std::string(kMessageBytes, 's');
    ASSERT_EQ(scanner.ScanFrom(Source(first)).verdict, CheckVerdict::kClean) << c.name;
    {
      std::lock_guard<std::mutex> lock(mutex);
      firstTaken = true;
      changed.notify_all();
    }
    if (c.closedFirst) {
      // Seen by the pool before the next scan takes the session.
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, kLong, [&] { return firstDone; })) << c.name;
    }
    const ScanOutcome outcome = scanner.ScanFrom(Source(second));
    EXPECT_EQ(outcome.verdict, c.verdict) << c.name << ": " << outcome.detail;
    EXPECT_NE(outcome.detail.find(c.detail), std::string::npos) << c.name << ": " << outcome.detail;
    EXPECT_EQ(daemon.Connections(), c.resend ? 2 : 1) << c.name;
    {
      std::lock_guard<std::mutex> lock(serving.mutex);
      EXPECT_EQ(serving.messages,
                c.resend ? std::vector<std::string>{second} : std::vector<std::string>{})
          << c.name;
    }
    // Whatever went wrong, the next message gets a fresh session.
    EXPECT_EQ(scanner.ScanFrom(Source(first)).verdict, CheckVerdict::kClean) << c.name;
    EXPECT_EQ(daemon.Connections(), 2) << c.name;
  }
}

// A message read only once (Scan) cannot be sent again: a kept session
// closed under it is a scanner error, never a verdict.
TEST(ClamdSessionTest, AMessageReadOnceIsNotSentAgain) {
  std::atomic<int> accepted{0};
  FakeDaemon daemon([&accepted](int fd) {
    ClamdSessionReader session(fd);
    std::string message;
    if (session.Next(&message) == Got::kInstream) WriteAll(fd, session.Numbered("stream: OK"));
    if (++accepted == 1) session.Next(&message, 1);  // closes under the second request
  });
  const ClamdScanner scanner = SessionScanner(daemon.Address());
  EXPECT_EQ(scanner.Scan(StringBlockReader("one")).verdict, CheckVerdict::kClean);
  const ScanOutcome outcome = scanner.Scan(StringBlockReader(std::string(kMessageBytes, 't')));
  EXPECT_EQ(outcome.verdict, CheckVerdict::kError);
  EXPECT_NE(outcome.detail.find("closed the connection without a reply"), std::string::npos)
      << outcome.detail;
  EXPECT_EQ(daemon.Connections(), 1);
}

// Sessions idle past the limit are ended with zEND, never used again.
TEST(ClamdSessionTest, IdleSessionsPastTheLimitAreEnded) {
  ServingClamd clamd;
  {
    FakeDaemon daemon(clamd.Handler());
    {
      const ClamdScanner scanner =
          SessionScanner(daemon.Address(), kLong, {8, std::chrono::milliseconds(0)});
      for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(scanner.ScanFrom(Source("Subject: x\r\n\r\nx")).verdict, CheckVerdict::kClean);
      }
      EXPECT_EQ(daemon.Connections(), 3);
      EXPECT_EQ(scanner.IdleSessions(), 1u);
    }
  }
  // Two passed over as expired, the last one when the scanner went.
  EXPECT_EQ(clamd.ends, 3);
}

// At most maxIdle sessions wait; the others are ended when given back.
TEST(ClamdSessionTest, ThePoolKeepsAtMostItsBound) {
  constexpr int kScans = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  std::atomic<int> ends{0};
  {
    FakeDaemon daemon([&](int fd) {
      ClamdSessionReader session(fd);
      std::string message;
      if (session.Next(&message) != Got::kInstream) return;
      {
        // Every scan holds a session of its own at once.
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, kLong, [&] { return waiting == kScans; });
      }
      WriteAll(fd, session.Numbered("stream: OK"));
      if (session.Next(&message) == Got::kEnd) ++ends;
    });
    const ClamdScanner scanner =
        SessionScanner(daemon.Address(), kLong, {2, std::chrono::seconds(60)});
    std::vector<std::thread> scans;
    std::atomic<int> clean{0};
    for (int n = 0; n < kScans; ++n) {
      scans.emplace_back([&] {
        if (scanner.ScanFrom(Source("Subject: x\r\n\r\nx")).verdict == CheckVerdict::kClean) {
          ++clean;
        }
      });
    }
    for (std::thread& t : scans) t.join();
    EXPECT_EQ(clean, kScans);
    EXPECT_EQ(scanner.IdleSessions(), 2u);
    EXPECT_EQ(daemon.Connections(), kScans);
  }
  // The two over the bound at once, the two the pool held when it went.
  EXPECT_EQ(ends, kScans);
}

}  // namespace
}  // namespace checker
