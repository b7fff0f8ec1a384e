// SpamdTagger against scripted spamd peers: the request on the wire, the
// tagged message, and every failure passing the message untagged.
#include "checker/spamd_tagger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/checker/fake_daemon.h"

namespace checker {
namespace {

using checker_test::FakeDaemon;
using checker_test::ReadSome;
using checker_test::WriteAll;

// Has a line that starts with a dot and no final line break, so that dot-stuffing or an added CR
// LF on the way to spamd or back would show.
const std::string kMessage = "From: a@example.org\r\nSubject: hi\r\n\r\nhello\r\n.dot\r\nbye";
// Received and Content-Type are in the reply to prove that they do not reach the tagged message;
// only the two X-Spam fields, one of them folded, may.
const std::string kSpamdHeaders =
    "Received: from localhost by vm\r\n\twith SpamAssassin\r\nFrom: a@example.org\r\n"
    "Subject: hi\r\nX-Spam-Flag: YES\r\nX-Spam-Status: Yes, score=1000.0 required=5.0\r\n"
    "\ttests=GTUBE\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";

// Reads a spamc request: head up to the blank line, then Content-length
// bytes. Answers the head and the body.
bool ReadRequest(int fd, std::string* head, std::string* body) {
  std::string in;
  char buffer[65536];
  for (;;) {
    // Searched again from the start after each read, because the four bytes of the separator may
    // arrive in different reads.
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = in.substr(0, end + 2);
      // The head keeps the CR LF of its last field (end + 2) but not the blank line, and the
      // offset 16 below is the length of "Content-length: ".
      const size_t at = head->find("Content-length: ");
      if (at == std::string::npos) return false;
      const size_t length = std::stoul(head->substr(at + 16));
      // The head's read may already have brought part of the body, so only what is lacking is
      // read. Bytes beyond the announced length that came along stay in *body, where a comparison
      // with the message exposes them.
      while (in.size() < end + 4 + length) {
        const ssize_t n = ReadSome(fd, buffer, sizeof(buffer));
        if (n <= 0) return false;
        in.append(buffer, static_cast<size_t>(n));
      }
      *body = in.substr(end + 4);
      return true;
    }
    const ssize_t n = ReadSome(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    in.append(buffer, static_cast<size_t>(n));
  }
}

std::string Reply(const std::string& spam, const std::string& body) {
  return "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(body.size()) +
         "\r\nSpam: " + spam + "\r\n\r\n" + body;
}

SpamdTagger TaggerFor(const std::string& address, std::chrono::milliseconds timeout,
                      size_t maxBytes = 512 * 1024) {
  ScannerAddress parsed;
  std::string error;
  // ASSERT_TRUE cannot be used in a function that returns a value, so a bad address is reported
  // here and the function goes on.
  EXPECT_TRUE(ScannerAddress::Parse("--spamd", address, &parsed, &error)) << error;
  return SpamdTagger(parsed, timeout, maxBytes);
}

TEST(SpamdTaggerTest, SendsHeadersRequestAndAddsOnlyTheSpamFields) {
  std::string head;
  std::string body;
  FakeDaemon daemon([&](int fd) {
    if (ReadRequest(fd, &head, &body)) WriteAll(fd, Reply("True ; 1000.0 / 5.0", kSpamdHeaders));
  });
  const SpamTagResult result = TaggerFor(daemon.Address(), std::chrono::seconds(60)).Tag(kMessage);
  ASSERT_EQ(result.kind, SpamTagResult::Kind::kTagged) << result.detail;
  EXPECT_EQ(head,
            "HEADERS SPAMC/1.5\r\nContent-length: " + std::to_string(kMessage.size()) + "\r\n");
  EXPECT_EQ(body, kMessage);
  EXPECT_TRUE(result.spam);
  EXPECT_EQ(result.score, "1000.0");
  EXPECT_EQ(result.threshold, "5.0");
  // spamd's Received and Content-Type are no X-Spam fields; the message's
  // own From and Subject, which its answer repeats, are not counted.
  EXPECT_EQ(result.detail,
            "spam, score 1000.0 / 5.0; fields left out of spamd's answer: 2 not an X-Spam field");
  EXPECT_EQ(result.tagged,
            "From: a@example.org\r\nSubject: hi\r\nX-Spam-Flag: YES\r\n"
            "X-Spam-Status: Yes, score=1000.0 required=5.0\r\n\ttests=GTUBE\r\n"
            "\r\nhello\r\n.dot\r\nbye");
}

// A way for the peer to misbehave, and a piece of text that the failure's detail must contain.
struct PeerCase {
  const char* name;
  FakeDaemon::Handler handler;
  const char* detail;
};

TEST(SpamdTaggerTest, EveryFailureLeavesTheMessageUntagged) {
  std::promise<void> release;
  // The cases are copied from an initializer list into the vector, so what the handlers capture
  // must be copyable. A shared_future is; a plain future is not.
  const std::shared_future<void> released = release.get_future().share();
  // The reply is captured by value, because the handler runs after `answering` has returned.
  const auto answering = [](std::string reply) {
    return [reply](int fd) {
      std::string head;
      std::string body;
      if (ReadRequest(fd, &head, &body)) WriteAll(fd, reply);
    };
  };
  // The truncated reply keeps 80 bytes: 66 of status line and headers, then 14 of the body, so the
  // head is valid and only the body is short.
  const std::vector<PeerCase> cases = {
      {"an error code", answering("SPAMD/1.0 76 Bad header line\r\n"), "answered error 76"},
      {"no spam fields", answering(Reply("False ; 0.0 / 5.0", "From: a\r\n\r\n")),
       "added no X-Spam fields"},
      {"truncated", answering(Reply("True ; 1.0 / 5.0", kSpamdHeaders).substr(0, 80)), "truncated"},
      {"malformed", answering("HTTP/1.0 200 OK\r\n\r\n"), "not a spamd reply"},
      {"closes at once", [](int) {}, "spamd"},
      // Takes the request and holds the connection open until the test is
      // done with it.
      {"never answers",
       [released](int fd) {
         std::string head;
         std::string body;
         ReadRequest(fd, &head, &body);
         released.wait();
       },
       "timed out"},
  };
  for (const PeerCase& c : cases) {
    FakeDaemon daemon(c.handler);
    // Only the silent peer gets the short timeout, which the test has to wait out in full. The
    // others have 60 seconds, so a slow machine does not turn their failure into a timeout.
    const bool slow = std::string(c.detail) == "timed out";
    const SpamTagResult result = TaggerFor(daemon.Address(), slow ? std::chrono::milliseconds(500)
                                                                  : std::chrono::seconds(60))
                                     .Tag(kMessage);
    EXPECT_EQ(result.kind, SpamTagResult::Kind::kFailed) << c.name;
    EXPECT_NE(result.detail.find(c.detail), std::string::npos) << c.name << ": " << result.detail;
    EXPECT_TRUE(result.tagged.empty()) << c.name;
    // Lets the waiting handler return before this iteration's daemon goes out of scope. A promise
    // can be set only once, so the table may hold just one "timed out" case.
    if (slow) release.set_value();
  }
}

TEST(SpamdTaggerTest, UnreachableAndTooLarge) {
  EXPECT_EQ(TaggerFor("unix:/nonexistent/spamd.sock", std::chrono::seconds(10)).Tag(kMessage).kind,
            SpamTagResult::Kind::kFailed);
  // The limit is one byte below the message size. No connection may be counted, which shows that
  // the size is checked before the tagger connects.
  FakeDaemon daemon([](int) {});
  const SpamTagResult big =
      TaggerFor(daemon.Address(), std::chrono::seconds(10), kMessage.size() - 1).Tag(kMessage);
  EXPECT_EQ(big.kind, SpamTagResult::Kind::kTooLarge);
  EXPECT_EQ(daemon.Connections(), 0);
}

}  // namespace
}  // namespace checker
