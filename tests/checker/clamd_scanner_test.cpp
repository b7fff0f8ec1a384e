// ClamdScanner against scripted clamd peers: what goes over the wire, and
// every way a peer can fail, none of which may come out clean.
#include "checker/clamd_scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/checker/fake_daemon.h"

namespace checker {
namespace {

using checker_test::FakeDaemon;
using checker_test::ReadInstream;
using checker_test::ReadSome;
using checker_test::WriteAll;

// A function that returns a value cannot use ASSERT_*, so an address that does not parse is only
// recorded as a failure and the test goes on with whatever `parsed` holds.
ClamdScanner ScannerFor(const std::string& address, std::chrono::milliseconds timeout) {
  ScannerAddress parsed;
  std::string error;
  EXPECT_TRUE(ScannerAddress::Parse("--clamd", address, &parsed, &error)) << error;
  return ClamdScanner(parsed, timeout);
}

// Waits for the client to close (a peer that never answers).
void WaitForClose(int fd) {
  char buffer[4096];
  // What arrives is read and dropped, so a client that is still sending does not get stuck on a
  // full socket buffer. Both 0 (closed) and a negative result (error) end the loop.
  while (ReadSome(fd, buffer, sizeof(buffer)) > 0) {
  }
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

// One scripted peer and what Scan has to make of it. `detail` is looked for as a substring, so ""
// accepts whatever text comes; `signature` is compared whole, so "" demands that none is reported.
struct PeerCase {
  const char* name;
  FakeDaemon::Handler handler;
  CheckVerdict verdict;
  const char* detail;  // in the outcome's detail
  std::string signature;
};

TEST(ClamdScannerTest, EveryPeerBehaviour) {
  // Larger than what the socket buffers take, so a peer that answers early
  // is seen while the message is still being sent.
  const std::string message = "Subject: x\r\n\r\n" + std::string(4 << 20, 'b');
  const std::vector<PeerCase> cases = {
      {"found",
       [](int fd) {
         std::string m;
         if (ReadInstream(fd, &m)) WriteAll(fd, std::string("stream: Bad.Thing FOUND\0", 24));
       },
       CheckVerdict::kInfected, "Bad.Thing", "Bad.Thing"},
      {"error reply",
       [](int fd) {
         std::string m;
         if (ReadInstream(fd, &m)) WriteAll(fd, std::string("stream: Oops ERROR\0", 19));
       },
       CheckVerdict::kError, "clamd: stream: Oops ERROR", ""},
      {"size limit: answers and closes before the end",
       [](int fd) {
         std::string m;
         // Stops after 70000 of the 4 MiB, so the reply and the close that follows meet a client
         // that is still sending.
         ReadInstream(fd, &m, 70000);
         WriteAll(fd, std::string("INSTREAM size limit exceeded. ERROR\0", 36));
       },
       CheckVerdict::kError, "size limit exceeded", ""},
      {"OK before the end of the stream",
       [](int fd) {
         std::string m;
         // The same early stop, but with a reply that reads as a pass. It covers only part of the
         // message, so it must count as an error.
         ReadInstream(fd, &m, 70000);
         WriteAll(fd, std::string("stream: OK\0", 11));
       },
       CheckVerdict::kError, "", ""},
      {"truncated reply",
       [](int fd) {
         std::string m;
         if (ReadInstream(fd, &m)) WriteAll(fd, "stream: O");
       },
       CheckVerdict::kError, "truncated", ""},
      {"OK without its NUL",
       [](int fd) {
         std::string m;
         // The text is complete here and just the terminator is missing. Without the NUL the
         // client cannot know that the reply ended there, so it may not be taken for an OK.
         if (ReadInstream(fd, &m)) WriteAll(fd, "stream: OK");
       },
       CheckVerdict::kError, "truncated", ""},
      {"closes without a reply",
       [](int fd) {
         std::string m;
         ReadInstream(fd, &m);
       },
       CheckVerdict::kError, "without a reply", ""},
      {"closes at once", [](int) {}, CheckVerdict::kError, "", ""},
      {"malformed reply",
       [](int fd) {
         std::string m;
         if (ReadInstream(fd, &m)) WriteAll(fd, std::string("UNKNOWN COMMAND\0", 16));
       },
       CheckVerdict::kError, "malformed", ""},
      {"never answers", [](int fd) { WaitForClose(fd); }, CheckVerdict::kError, "timed out", ""},
      {"reads the stream, never answers",
       [](int fd) {
         std::string m;
         ReadInstream(fd, &m);
         WaitForClose(fd);
       },
       CheckVerdict::kError, "timed out", ""},
  };
  for (const PeerCase& c : cases) {
    // Each case has its own daemon, whose destructor joins the handler threads. The handlers that
    // use WaitForClose end when the client closes, so a connection that Scan left open would hang
    // the test here.
    FakeDaemon daemon(c.handler);
    // The expected text also picks the time limit: 500 ms for the peers that never answer, 60 s
    // for the others so that a slow machine does not turn them into time-outs.
    const bool slow = std::string(c.detail) == "timed out";
    const ScanOutcome outcome = ScannerFor(daemon.Address(), slow ? std::chrono::milliseconds(500)
                                                                  : std::chrono::seconds(60))
                                    .Scan(StringBlockReader(message));
    EXPECT_EQ(outcome.verdict, c.verdict) << c.name << ": " << outcome.detail;
    EXPECT_NE(outcome.detail.find(c.detail), std::string::npos) << c.name << ": " << outcome.detail;
    EXPECT_EQ(outcome.signature, c.signature) << c.name;
    EXPECT_EQ(outcome.timedOut, slow) << c.name;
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
