// ClamdScanner against scripted clamd peers: what goes over the wire, and
// every way a peer can fail, none of which may come out clean.
#include "checker/clamd_scanner.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/checker/fake_daemon.h"

namespace checker {
namespace {

using checker_test::FakeDaemon;
using checker_test::ReadExactly;
using checker_test::ReadInstream;
using checker_test::ReadSome;
using checker_test::WriteAll;

// A connection per message unless `sessions` says otherwise.
ClamdScanner ScannerFor(const std::string& address, std::chrono::milliseconds timeout,
                        ClamdSessionLimits sessions = {0, std::chrono::milliseconds(0)}) {
  ScannerAddress parsed;
  std::string error;
  EXPECT_TRUE(ScannerAddress::Parse("--clamd", address, &parsed, &error)) << error;
  return ClamdScanner(parsed, timeout, sessions);
}

// Waits for the client to close (a peer that never answers).
void WaitForClose(int fd) {
  char buffer[4096];
  // What arrives is read and dropped, so a client that is still sending does not get stuck on a
  // full socket buffer. Both 0 (closed) and a negative result (error) end the loop.
  while (ReadSome(fd, buffer, sizeof(buffer)) > 0) {
  }
}

// Waits for the client to close without reading what it sent.
void WaitForHangUp(int fd) {
  pollfd pfd{fd, POLLRDHUP, 0};
  ::poll(&pfd, 1, 60 * 1000);
}

TEST(ClamdScannerTest, SendsTheWholeMessageInLengthPrefixedChunks) {
  std::string seen;
  // The daemon's worker thread fills `seen` before it sends the reply, so the string is complete
  // once Scan has come back with kClean.
  FakeDaemon daemon([&seen](int fd) {
    // The length is given because a plain literal would end at the NUL, which belongs to the
    // reply: 10 characters plus the NUL make 11.
    if (ReadInstream(fd, &seen)) WriteAll(fd, std::string("stream: OK\0", 11));
  });
  // More than three chunks, and bytes of every value.
  std::string message;
  // The extra 1234 bytes make the last chunk a short one. As 7 and 256 share no factor, i * 7 %
  // 256 goes through all 256 values in every 256 bytes (0, 7, ... 252, 3, ...), so NUL and high
  // bytes are sent too.
  for (size_t i = 0; i < 3 * ClamdScanner::kChunkSize + 1234; ++i) {
    message.push_back(static_cast<char>(i * 7 % 256));
  }
  const ScanOutcome outcome =
      ScannerFor(daemon.Address(), std::chrono::seconds(60)).Scan(StringBlockReader(message));
  EXPECT_EQ(outcome.verdict, CheckVerdict::kClean) << outcome.detail;
  EXPECT_EQ(seen, message);
  EXPECT_EQ(daemon.Connections(), 1);
}

constexpr size_t kCommandBytes = 10;  // "zINSTREAM\0"

std::string Nul(const std::string& line) { return line + std::string(1, '\0'); }

// Answers `reply` as soon as the command is in, before any of the stream,
// then closes with the stream unread.
FakeDaemon::Handler AnswersAfterTheCommand(std::string reply) {
  return [reply](int fd) {
    if (ReadExactly(fd, kCommandBytes)) WriteAll(fd, reply);
  };
}

// Reads the whole stream, then answers `reply` in the given pieces, each
// written on its own.
FakeDaemon::Handler AnswersInOrder(std::vector<std::string> pieces) {
  return [pieces](int fd) {
    std::string m;
    if (!ReadInstream(fd, &m)) return;
    for (const std::string& piece : pieces) {
      if (!WriteAll(fd, piece)) return;
      // Pacing only, so the pieces tend to arrive apart; the row passes
      // however they arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
}

struct PeerCase {
  const char* name;
  size_t size;  // message bytes
  FakeDaemon::Handler handler;
  CheckVerdict verdict;
  std::vector<const char*> details;  // each in the outcome's detail
  std::string signature;
  bool timedOut = false;
  bool unixOnly = false;
};

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;
constexpr const char* kEarlyOk = "answered before the end of the message: stream: OK";

// Every way a clamd peer can answer, over a unix socket and TCP: only a
// whole reply after the whole stream, with the stream read and the
// connection closed after it, is a verdict; anything else is a scanner error
// whose detail says why.
TEST(ClamdScannerTest, EveryPeerBehaviour) {
  std::vector<PeerCase> cases;
  for (size_t size : {1 * kKiB, 20 * kKiB, 300 * kKiB, 1 * kMiB, 8 * kMiB}) {
    cases.push_back({"OK right after the command",
                     size,
                     AnswersAfterTheCommand(Nul("stream: OK")),
                     CheckVerdict::kError,
                     {kEarlyOk},
                     "",
                     false,
                     false});
  }
  for (size_t size : {1 * kKiB, 1 * kMiB}) {
    cases.push_back({"FOUND right after the command (fails closed as well)",
                     size,
                     AnswersAfterTheCommand(Nul("stream: Bad.Thing FOUND")),
                     CheckVerdict::kError,
                     {"answered before the end of the message: stream: Bad.Thing FOUND"},
                     "",
                     false,
                     false});
    cases.push_back({"closes right after the command",
                     size,
                     [](int fd) { ReadExactly(fd, kCommandBytes); },
                     CheckVerdict::kError,
                     {"closed the connection without a reply"},
                     "",
                     false,
                     false});
    cases.push_back({"OK in order",
                     size,
                     AnswersInOrder({Nul("stream: OK")}),
                     CheckVerdict::kClean,
                     {"clamd: OK"},
                     "",
                     false,
                     false});
    cases.push_back({"FOUND in order",
                     size,
                     AnswersInOrder({Nul("stream: Bad.Thing FOUND")}),
                     CheckVerdict::kInfected,
                     {"Bad.Thing"},
                     "Bad.Thing",
                     false,
                     false});
  }
  const std::vector<PeerCase> others = {
      {"reads one chunk, answers OK and closes",
       1 * kMiB,
       [](int fd) {
         std::string m;
         if (ReadInstream(fd, &m, 1)) WriteAll(fd, Nul("stream: OK"));
       },
       CheckVerdict::kError,
       {kEarlyOk},
       "",
       false,
       false},
      // Seen on a unix socket by the bytes it has not read; over TCP its
      // host has taken them all, and only the deadline ends the wait for
      // its close ("answers in order, never closes").
      {"answers OK early and waits with the stream unread",
       1 * kKiB,
       [](int fd) {
         if (ReadExactly(fd, kCommandBytes) && WriteAll(fd, Nul("stream: OK"))) WaitForHangUp(fd);
       },
       CheckVerdict::kError,
       {kEarlyOk, "(it had not read all of it)"},
       "",
       false,
       true},
      {"size limit: answers and closes before the end",
       1 * kMiB,
       [](int fd) {
         std::string m;
         ReadInstream(fd, &m, 70000);
         WriteAll(fd, Nul("INSTREAM size limit exceeded. ERROR"));
       },
       CheckVerdict::kError,
       {"answered before the end of the message: INSTREAM size limit exceeded. ERROR"},
       "",
       false,
       false},
      {"reply split over several writes",
       300 * kKiB,
       AnswersInOrder({"str", "eam: B", "ad.Th", "ing FOU", std::string("ND\0", 3)}),
       CheckVerdict::kInfected,
       {"Bad.Thing"},
       "Bad.Thing",
       false,
       false},
      {"OK split byte by byte",
       1 * kKiB,
       AnswersInOrder({"s", "t", "r", "e", "a", "m", ":", " ", "O", "K", std::string(1, '\0')}),
       CheckVerdict::kClean,
       {"clamd: OK"},
       "",
       false,
       false},
      {"error reply",
       1 * kMiB,
       AnswersInOrder({Nul("stream: Oops ERROR")}),
       CheckVerdict::kError,
       {"clamd: stream: Oops ERROR"},
       "",
       false,
       false},
      {"size limit after the whole stream",
       1 * kKiB,
       AnswersInOrder({Nul("INSTREAM size limit exceeded. ERROR")}),
       CheckVerdict::kError,
       {"clamd: INSTREAM size limit exceeded. ERROR"},
       "",
       false,
       false},
      {"truncated reply",
       20 * kKiB,
       AnswersInOrder({"stream: O"}),
       CheckVerdict::kError,
       {"truncated"},
       "",
       false,
       false},
      {"OK without its NUL",
       20 * kKiB,
       AnswersInOrder({"stream: OK"}),
       CheckVerdict::kError,
       {"truncated"},
       "",
       false,
       false},
      {"more after the reply",
       20 * kKiB,
       AnswersInOrder({Nul("stream: OK"), Nul("stream: OK")}),
       CheckVerdict::kError,
       {"sent more after its reply: stream: OK"},
       "",
       false,
       false},
      {"closes without a reply",
       1 * kMiB,
       [](int fd) {
         std::string m;
         ReadInstream(fd, &m);
       },
       CheckVerdict::kError,
       {"closed the connection without a reply"},
       "",
       false,
       false},
      {"closes at once",
       1 * kMiB,
       [](int) {},
       CheckVerdict::kError,
       {"closed the connection without a reply"},
       "",
       false,
       false},
      {"malformed reply",
       20 * kKiB,
       AnswersInOrder({Nul("UNKNOWN COMMAND")}),
       CheckVerdict::kError,
       {"malformed"},
       "",
       false,
       false},
      {"never answers",
       1 * kMiB,
       [](int fd) { WaitForClose(fd); },
       CheckVerdict::kError,
       {"timed out"},
       "",
       true,
       false},
      {"reads the stream, never answers",
       1 * kMiB,
       [](int fd) {
         std::string m;
         ReadInstream(fd, &m);
         WaitForClose(fd);
       },
       CheckVerdict::kError,
       {"waiting for the reply timed out"},
       "",
       true,
       false},
      {"answers in order, never closes",
       20 * kKiB,
       [](int fd) {
         std::string m;
         if (ReadInstream(fd, &m) && WriteAll(fd, Nul("stream: OK"))) WaitForClose(fd);
       },
       CheckVerdict::kError,
       {"did not close the connection after its reply"},
       "",
       true,
       false},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  for (const auto transport : {FakeDaemon::Transport::kUnix, FakeDaemon::Transport::kTcp}) {
    for (const PeerCase& c : cases) {
      if (c.unixOnly && transport != FakeDaemon::Transport::kUnix) continue;
      const std::string message = "Subject: x\r\n\r\n" + std::string(c.size, 'b');
      FakeDaemon daemon(c.handler, transport);
      const std::string where =
          std::string(c.name) + " (" + std::to_string(c.size) + " bytes, " + daemon.Address() + ")";
      const ScanOutcome outcome =
          ScannerFor(daemon.Address(),
                     c.timedOut ? std::chrono::milliseconds(500) : std::chrono::seconds(60))
              .Scan(StringBlockReader(message));
      EXPECT_EQ(outcome.verdict, c.verdict) << where << ": " << outcome.detail;
      for (const char* detail : c.details) {
        EXPECT_NE(outcome.detail.find(detail), std::string::npos)
            << where << ": " << outcome.detail;
      }
      EXPECT_EQ(outcome.signature, c.signature) << where;
      EXPECT_EQ(outcome.timedOut, c.timedOut) << where << ": " << outcome.detail;
    }
  }
}

TEST(ClamdScannerTest, AnUnreachableClamdIsAnError) {
  // A socket path that does not exist and a loopback port where normally nothing listens, so both
  // address kinds fail while connecting.
  for (const char* address : {"unix:/nonexistent/clamd.sock", "tcp:127.0.0.1:1"}) {
    const ScanOutcome outcome =
        ScannerFor(address, std::chrono::seconds(10)).Scan(StringBlockReader("x"));
    EXPECT_EQ(outcome.verdict, CheckVerdict::kError) << address;
    EXPECT_NE(outcome.detail.find("cannot connect"), std::string::npos) << outcome.detail;
  }
}

TEST(ClamdScannerTest, AMessageThatCannotBeReadIsAnError) {
  FakeDaemon daemon([](int fd) { WaitForClose(fd); });
  // The peer never replies, so the outcome has to come from the reader's -1, and well before the
  // 60 s are over.
  const ScanOutcome outcome =
      ScannerFor(daemon.Address(), std::chrono::seconds(60)).Scan([](char*, size_t) -> int64_t {
        return -1;
      });
  EXPECT_EQ(outcome.verdict, CheckVerdict::kError);
  EXPECT_EQ(outcome.detail, "the message could not be read");
}

TEST(ClamdScannerTest, PingWantsPong) {
  FakeDaemon pong([](int fd) {
    char buffer[16];
    if (ReadSome(fd, buffer, sizeof(buffer)) > 0) WriteAll(fd, std::string("PONG\0", 5));
  });
  std::string error;
  EXPECT_TRUE(ScannerFor(pong.Address(), std::chrono::seconds(60)).Ping(&error)) << error;
  // Answers without waiting for a request. The reply is well formed and ends in its NUL, so only
  // the word itself can make Ping fail.
  FakeDaemon other([](int fd) { WriteAll(fd, std::string("PANG\0", 5)); });
  EXPECT_FALSE(ScannerFor(other.Address(), std::chrono::seconds(60)).Ping(&error));
}

}  // namespace
}  // namespace checker
