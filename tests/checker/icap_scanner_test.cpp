// IcapScanner against scripted ICAP servers: what goes over the wire
// (OPTIONS, the preview, 100 Continue, the chunked message), connections
// kept and reused, and servers that close, answer early or never answer.
#include "checker/icap_scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/checker/fake_daemon.h"

namespace checker {
namespace {

using checker_test::FakeDaemon;
using checker_test::ReadSome;
using checker_test::WriteAll;

// The server's side of one connection: reads requests off it.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  struct Request {
    std::string method;
    std::string head;  // ICAP head, up to the blank line
    std::string http;  // the encapsulated HTTP header
    std::string body;  // de-chunked
    bool ieof = false;
    bool HasField(const std::string& line) const {
      return head.find("\r\n" + line + "\r\n") != std::string::npos;
    }
  };

  // Reads one request up to the end of its body (or of its preview);
  // false when the client went away first.
  bool ReadRequest(Request* out) {
    *out = Request{};
    std::string head;
    if (!ReadThrough("\r\n\r\n", &head)) return false;
    out->method = head.substr(0, head.find(' '));
    out->head = head;
    const size_t at = head.find("res-body=");
    if (at == std::string::npos) return true;  // OPTIONS: null-body
    const size_t offset = std::stoul(head.substr(at + 9));
    if (!ReadExactly(offset, &out->http)) return false;
    return ReadChunks(out);
  }

  // Reads one chunk: its data, or *last for the last one.
  bool ReadChunk(std::string* data, bool* last) {
    std::string line;
    if (!ReadThrough("\r\n", &line)) return false;
    const size_t size = std::stoul(line, nullptr, 16);
    *last = size == 0;
    if (*last) return ReadThrough("\r\n", &line);
    if (!ReadExactly(size + 2, data)) return false;
    data->resize(size);
    return true;
  }

  // Reads chunks up to the last one, appending to out->body.
  bool ReadChunks(Request* out) {
    for (;;) {
      std::string line;
      if (!ReadThrough("\r\n", &line)) return false;
      const size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        out->ieof = line.find("ieof") != std::string::npos;
        std::string end;
        return ReadThrough("\r\n", &end);
      }
      std::string data;
      if (!ReadExactly(size + 2, &data)) return false;
      out->body += data.substr(0, size);
    }
  }

  bool Send(const std::string& bytes) { return WriteAll(fd_, bytes); }
  int fd() const { return fd_; }

 private:
  bool Fill() {
    char buffer[65536];
    const ssize_t n = ReadSome(fd_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    in_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  bool ReadThrough(const std::string& end, std::string* out) {
    size_t found;
    while ((found = in_.find(end)) == std::string::npos) {
      if (!Fill()) return false;
    }
    *out = in_.substr(0, found + end.size());
    in_.erase(0, found + end.size());
    return true;
  }
  bool ReadExactly(size_t size, std::string* out) {
    while (in_.size() < size) {
      if (!Fill()) return false;
    }
    *out = in_.substr(0, size);
    in_.erase(0, size);
    return true;
  }

  int fd_;
  std::string in_;
};

std::string Options(const std::string& extra) {
  return "ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nAllow: 204\r\n" + extra +
         "Encapsulated: null-body=0\r\n\r\n";
}

const std::string k204 = "ICAP/1.0 204 Unmodified\r\n\r\n";
const std::string k100 = "ICAP/1.0 100 Continue\r\n\r\n";
const std::string kInfected =
    "ICAP/1.0 200 OK\r\nX-Infection-Found: Type=0; Resolution=2; Threat=Test.Virus;\r\n"
    "Encapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.1 403 No\r\n\r\n5\r\nblock\r\n0\r\n\r\n";

// A server answering OPTIONS with `options` and each RESPMOD as
// `respmod` says, on as many requests per connection as come.
using Respmod = std::function<bool(Peer& peer, const Peer::Request& request)>;

FakeDaemon::Handler Server(const std::string& options, Respmod respmod,
                           std::atomic<int>* optionsAsked = nullptr) {
  return [options, respmod, optionsAsked](int fd) {
    Peer peer(fd);
    Peer::Request request;
    while (peer.ReadRequest(&request)) {
      if (request.method == "OPTIONS") {
        if (optionsAsked != nullptr) ++*optionsAsked;
        if (!peer.Send(options)) return;
      } else if (!respmod(peer, request)) {
        return;
      }
    }
  };
}

IcapScanner ScannerFor(const FakeDaemon& daemon, std::chrono::milliseconds timeout) {
  const std::string address = daemon.Address();  // tcp:127.0.0.1:PORT
  IcapUrl url;
  std::string error;
  EXPECT_TRUE(IcapUrl::Parse("--icap", "icap://" + address.substr(4) + "/avscan", &url, &error))
      << error;
  return IcapScanner(url, timeout);
}

std::string Message(size_t size) {
  std::string message = "Subject: test\r\n\r\n";
  for (size_t i = 0; message.size() < size; ++i) message.push_back(static_cast<char>(i * 7 % 256));
  return message.substr(0, size);
}

constexpr auto kLong = std::chrono::seconds(30);

TEST(IcapScannerTest, PreviewThenContinueThenTheRestInChunks) {
  std::string preview;
  std::string whole;
  std::string http;
  std::string head;
  bool ieof = true;
  FakeDaemon daemon(Server(Options("Preview: 10\r\n"),
                           [&](Peer& peer, const Peer::Request& request) {
                             head = request.head;
                             http = request.http;
                             preview = request.body;
                             ieof = request.ieof;
                             Peer::Request rest = request;
                             if (!peer.Send(k100) || !peer.ReadChunks(&rest)) return false;
                             whole = rest.body;
                             return peer.Send(k204);
                           }),
                    FakeDaemon::Transport::kTcp);
  const std::string message = Message(3 * IcapScanner::kChunkSize + 1234);
  const ScanOutcome outcome =
      ScannerFor(daemon, kLong).ScanKnownSize(StringBlockReader(message), message.size());
  EXPECT_EQ(outcome.verdict, CheckVerdict::kClean) << outcome.detail;
  EXPECT_EQ(preview, message.substr(0, 10));
  EXPECT_FALSE(ieof);
  EXPECT_EQ(whole, message);
  EXPECT_EQ(http, "HTTP/1.1 200 OK\r\nContent-Type: message/rfc822\r\nContent-Length: " +
                      std::to_string(message.size()) + "\r\n\r\n");
  EXPECT_EQ(head.rfind("RESPMOD icap://127.0.0.1:", 0), 0u) << head;
  EXPECT_NE(head.find("/avscan ICAP/1.0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAllow: 204\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nPreview: 10\r\n"), std::string::npos) << head;
  EXPECT_NE(
      head.find("\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n"),
      std::string::npos)
      << head;
}

TEST(IcapScannerTest, AMessageWithinThePreviewGoesWhole) {
  std::string body;
  bool ieof = false;
  FakeDaemon daemon(Server(Options("Preview: 1024\r\n"),
                           [&](Peer& peer, const Peer::Request& request) {
                             body = request.body;
                             ieof = request.ieof;
                             return peer.Send(kInfected);
                           }),
                    FakeDaemon::Transport::kTcp);
  const std::string message = Message(300);
  const ScanOutcome outcome = ScannerFor(daemon, kLong).Scan(StringBlockReader(message));
  EXPECT_EQ(outcome.verdict, CheckVerdict::kInfected) << outcome.detail;
  EXPECT_EQ(outcome.signature, "Test.Virus");
  EXPECT_EQ(body, message);
  EXPECT_TRUE(ieof);
}

TEST(IcapScannerTest, WithoutAPreviewTheWholeMessageGoesAtOnce) {
  std::string body;
  bool preview = true;
  FakeDaemon daemon(Server(Options(""),
                           [&](Peer& peer, const Peer::Request& request) {
                             body = request.body;
                             preview = request.head.find("Preview:") != std::string::npos;
                             return peer.Send(k204);
                           }),
                    FakeDaemon::Transport::kTcp);
  const std::string message = Message(2 * IcapScanner::kChunkSize + 5);
  EXPECT_EQ(ScannerFor(daemon, kLong).Scan(StringBlockReader(message)).verdict,
            CheckVerdict::kClean);
  EXPECT_EQ(body, message);
  EXPECT_FALSE(preview);
}

TEST(IcapScannerTest, ConnectionsAreKeptAndOptionsAskedOnce) {
  std::atomic<int> optionsAsked{0};
  FakeDaemon daemon(
      Server(
          Options("Preview: 4\r\n"),
          [](Peer& peer, const Peer::Request& request) {
            Peer::Request rest = request;
            if (!request.ieof && (!peer.Send(k100) || !peer.ReadChunks(&rest))) {
              return false;
            }
            return peer.Send(rest.body.find("virus") != std::string::npos ? kInfected : k204);
          },
          &optionsAsked),
      FakeDaemon::Transport::kTcp);
  const IcapScanner scanner = ScannerFor(daemon, kLong);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(scanner.Scan(StringBlockReader("clean message")).verdict, CheckVerdict::kClean);
    EXPECT_EQ(scanner.Scan(StringBlockReader("a virus here")).verdict, CheckVerdict::kInfected);
  }
  EXPECT_EQ(scanner.ConnectionsOpened(), 1u);
  EXPECT_EQ(daemon.Connections(), 1);
  EXPECT_EQ(optionsAsked.load(), 1);
}

TEST(IcapScannerTest, AnotherISTagHasTheOptionsAskedAgain) {
  std::atomic<int> optionsAsked{0};
  std::atomic<int> respmods{0};
  FakeDaemon daemon(Server(
                        Options("ISTag: \"one\"\r\n"),
                        [&respmods](Peer& peer, const Peer::Request&) {
                          // The second reply comes from a service that changed.
                          const bool changed = ++respmods == 2;
                          return peer.Send(std::string("ICAP/1.0 204 Unmodified\r\nISTag: ") +
                                           (changed ? "\"two\"" : "\"one\"") + "\r\n\r\n");
                        },
                        &optionsAsked),
                    FakeDaemon::Transport::kTcp);
  const IcapScanner scanner = ScannerFor(daemon, kLong);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(scanner.Scan(StringBlockReader("message")).verdict, CheckVerdict::kClean);
  }
  // Once at the start, once after the reply with the other tag.
  EXPECT_EQ(optionsAsked.load(), 2);
}

TEST(IcapScannerTest, AServerThatClosesBetweenRequestsIsReconnected) {
  std::atomic<int> served{0};
  // One request per connection, then a close without a word.
  FakeDaemon daemon(
      [&served](int fd) {
        Peer peer(fd);
        Peer::Request request;
        if (!peer.ReadRequest(&request)) return;
        if (request.method == "OPTIONS") {
          peer.Send(Options(""));
        } else {
          ++served;
          peer.Send(k204);
        }
      },
      FakeDaemon::Transport::kTcp);
  const IcapScanner scanner = ScannerFor(daemon, kLong);
  for (int i = 0; i < 3; ++i) {
    const ScanOutcome outcome = scanner.Scan(StringBlockReader(Message(100)));
    EXPECT_EQ(outcome.verdict, CheckVerdict::kClean) << i << ": " << outcome.detail;
  }
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(daemon.Connections(), 4);  // OPTIONS, then one per message
}

TEST(IcapScannerTest, AfterARestartNoKeptConnectionIsTriedTwice) {
  // Three scans at once leave three kept connections; the server then
  // closes them all, as a restarted one would.
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  int closed = 0;
  bool restarted = false;
  FakeDaemon daemon(
      [&](int fd) {
        Peer peer(fd);
        Peer::Request request;
        while (peer.ReadRequest(&request)) {
          if (request.method == "OPTIONS") {
            if (!peer.Send(Options(""))) return;
            continue;
          }
          std::unique_lock<std::mutex> lock(mutex);
          ++arrived;
          changed.notify_all();
          changed.wait_for(lock, std::chrono::seconds(30),
                           [&] { return arrived >= 3 || restarted; });
          const bool before = !restarted;
          lock.unlock();
          if (!peer.Send(k204)) return;
          if (before) {
            lock.lock();
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return restarted; });
            ++closed;
            changed.notify_all();
            return;
          }
        }
      },
      FakeDaemon::Transport::kTcp);
  const IcapScanner scanner = ScannerFor(daemon, kLong);
  std::string description;
  std::string error;
  ASSERT_TRUE(scanner.Probe(&description, &error)) << error;
  std::vector<std::thread> threads;
  std::atomic<int> clean{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      clean += scanner.Scan(StringBlockReader("message")).verdict == CheckVerdict::kClean;
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(clean.load(), 3);
  {
    std::unique_lock<std::mutex> lock(mutex);
    restarted = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return closed == 3; }));
  }
  const ScanOutcome outcome = scanner.Scan(StringBlockReader("after the restart"));
  EXPECT_EQ(outcome.verdict, CheckVerdict::kClean) << outcome.detail;
  EXPECT_EQ(scanner.ConnectionsOpened(), 4u);
}

TEST(IcapScannerTest, ConnectionCloseInTheReplyIsHonoured) {
  FakeDaemon daemon(Server(Options(""),
                           [](Peer& peer, const Peer::Request&) {
                             peer.Send("ICAP/1.0 204 Unmodified\r\nConnection: close\r\n\r\n");
                             return false;
                           }),
                    FakeDaemon::Transport::kTcp);
  const IcapScanner scanner = ScannerFor(daemon, kLong);
  EXPECT_EQ(scanner.Scan(StringBlockReader("one")).verdict, CheckVerdict::kClean);
  EXPECT_EQ(scanner.Scan(StringBlockReader("two")).verdict, CheckVerdict::kClean);
  EXPECT_EQ(scanner.ConnectionsOpened(), 2u);
}

TEST(IcapScannerTest, AServerThatNeverAnswersTimesOut) {
  FakeDaemon daemon(Server(Options("Preview: 4\r\n"),
                           [](Peer& peer, const Peer::Request&) {
                             char buffer[4096];
                             while (ReadSome(peer.fd(), buffer, sizeof(buffer)) > 0) {
                             }
                             return false;
                           }),
                    FakeDaemon::Transport::kTcp);
  const ScanOutcome outcome =
      ScannerFor(daemon, std::chrono::milliseconds(300)).Scan(StringBlockReader(Message(100)));
  EXPECT_EQ(outcome.verdict, CheckVerdict::kError);
  EXPECT_TRUE(outcome.timedOut) << outcome.detail;
  EXPECT_NE(outcome.detail.find("timed out"), std::string::npos) << outcome.detail;
}

TEST(IcapScannerTest, OptionsThatNeverComeTimeOut) {
  FakeDaemon daemon(
      [](int fd) {
        char buffer[4096];
        while (ReadSome(fd, buffer, sizeof(buffer)) > 0) {
        }
      },
      FakeDaemon::Transport::kTcp);
  const ScanOutcome outcome =
      ScannerFor(daemon, std::chrono::milliseconds(300)).Scan(StringBlockReader("x"));
  EXPECT_EQ(outcome.verdict, CheckVerdict::kError);
  EXPECT_TRUE(outcome.timedOut) << outcome.detail;
  EXPECT_NE(outcome.detail.find("(OPTIONS)"), std::string::npos) << outcome.detail;
}

// Every way a server can fail after the request: never clean.
TEST(IcapScannerTest, FailuresAreScannerErrors) {
  const struct {
    const char* name;
    std::string options;
    std::function<bool(Peer&)> respond;  // after the preview
    std::string detail;
  } cases[] = {
      {"error status", Options(""), [](Peer& p) { return p.Send("ICAP/1.0 500 Oops\r\n\r\n"); },
       "answered ICAP 500 Oops"},
      {"closed without a reply", Options(""), [](Peer&) { return false; },
       "closed the connection without a reply"},
      {"closed mid-reply", Options(""),
       [](Peer& p) {
         p.Send("ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\n10\r\nabc");
         return false;
       },
       "in the middle of its reply"},
      {"malformed status", Options(""), [](Peer& p) { return p.Send("HTTP/1.1 204 OK\r\n\r\n"); },
       "not an ICAP status line"},
      {"chunk error", Options(""),
       [](Peer& p) { return p.Send("ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\nq\r\n"); },
       "malformed chunk-size line"},
      {"100 Continue where the verdict is due", Options(""), [](Peer& p) { return p.Send(k100); },
       "100 Continue where its verdict was due"},
      {"no RESPMOD",
       "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nAllow: 204\r\nEncapsulated: null-body=0\r\n\r\n",
       [](Peer& p) { return p.Send(k204); }, "does not offer RESPMOD"},
      {"no 204", "ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nEncapsulated: null-body=0\r\n\r\n",
       [](Peer& p) { return p.Send(k204); }, "does not offer 204"},
      {"OPTIONS refused", "ICAP/1.0 404 Service not found\r\n\r\n",
       [](Peer& p) { return p.Send(k204); }, "OPTIONS answered ICAP 404"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(
        Server(c.options, [&c](Peer& peer, const Peer::Request&) { return c.respond(peer); }),
        FakeDaemon::Transport::kTcp);
    const ScanOutcome outcome = ScannerFor(daemon, kLong).Scan(StringBlockReader(Message(50)));
    EXPECT_EQ(outcome.verdict, CheckVerdict::kError) << c.name << ": " << outcome.detail;
    EXPECT_NE(outcome.detail.find(c.detail), std::string::npos) << c.name << ": " << outcome.detail;
  }
}

TEST(IcapScannerTest, AnAnswerBeforeTheEndOfTheMessageIsNoVerdict) {
  // After the preview's 100 Continue the server says 204 without reading
  // the rest: it has not seen the message.
  FakeDaemon daemon(Server(Options("Preview: 10\r\n"),
                           [](Peer& peer, const Peer::Request&) {
                             peer.Send(k100 + k204);
                             char buffer[4096];
                             while (ReadSome(peer.fd(), buffer, sizeof(buffer)) > 0) {
                             }
                             return false;
                           }),
                    FakeDaemon::Transport::kTcp);
  const std::string message = Message(16 * 1024 * 1024);
  const ScanOutcome outcome = ScannerFor(daemon, kLong).Scan(StringBlockReader(message));
  EXPECT_EQ(outcome.verdict, CheckVerdict::kError) << outcome.detail;
  EXPECT_NE(outcome.detail.find("answered before the end of the message: ICAP 204"),
            std::string::npos)
      << outcome.detail;
}

TEST(IcapScannerTest, AVerdictWhileTheRestIsSentIsNoVerdict) {
  FakeDaemon daemon(Server(Options("Preview: 10\r\n"),
                           [](Peer& peer, const Peer::Request&) {
                             peer.Send(k100);
                             char buffer[4096];
                             // Some of the rest, then a 204 with most unread.
                             ReadSome(peer.fd(), buffer, sizeof(buffer));
                             peer.Send(k204);
                             while (ReadSome(peer.fd(), buffer, sizeof(buffer)) > 0) {
                             }
                             return false;
                           }),
                    FakeDaemon::Transport::kTcp);
  const std::string message = Message(16 * 1024 * 1024);
  const ScanOutcome outcome = ScannerFor(daemon, kLong).Scan(StringBlockReader(message));
  EXPECT_EQ(outcome.verdict, CheckVerdict::kError) << outcome.detail;
  EXPECT_NE(outcome.detail.find("answered before the end of the message: ICAP 204"),
            std::string::npos)
      << outcome.detail;
}

// Some servers (c-icap's virus_scan in its default mode) send a clean
// message back whole instead of answering 204.
std::string Echo(const std::string& body) {
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: message/rfc822\r\n\r\n";
  std::string reply =
      "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) +
      "\r\n\r\n" + http;
  for (size_t at = 0; at < body.size(); at += 4000) {
    const std::string piece = body.substr(at, 4000);
    char size[20];
    std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
    reply += size + piece + "\r\n";
  }
  return reply + "0\r\n\r\n";
}

TEST(IcapScannerTest, TheMessageSentBackUnchangedPassesAnyOtherBodyIsAReplacement) {
  const struct {
    const char* name;
    size_t size;
    bool change;
    CheckVerdict verdict;
  } cases[] = {
      {"small, unchanged", 300, false, CheckVerdict::kClean},
      {"past the preview, unchanged", 20000, false, CheckVerdict::kClean},
      {"past the reply body's bound, unchanged", 3 * 1024 * 1024, false, CheckVerdict::kClean},
      {"one byte changed", 20000, true, CheckVerdict::kInfected},
  };
  for (const auto& c : cases) {
    const bool change = c.change;
    FakeDaemon daemon(Server(Options("Preview: 1024\r\n"),
                             [change](Peer& peer, const Peer::Request& request) {
                               Peer::Request rest = request;
                               if (!request.ieof && (!peer.Send(k100) || !peer.ReadChunks(&rest))) {
                                 return false;
                               }
                               std::string body = rest.body;
                               if (change) body[body.size() / 2] ^= 1;
                               return peer.Send(Echo(body));
                             }),
                      FakeDaemon::Transport::kTcp);
    const IcapScanner scanner = ScannerFor(daemon, kLong);
    const std::string message = Message(c.size);
    const ScanOutcome outcome = scanner.ScanKnownSize(StringBlockReader(message), message.size());
    EXPECT_EQ(outcome.verdict, c.verdict) << c.name << ": " << outcome.detail;
    // The body was read whole: the connection is used again.
    EXPECT_EQ(scanner.Scan(StringBlockReader(message)).verdict, c.verdict) << c.name;
    EXPECT_EQ(scanner.ConnectionsOpened(), 1u) << c.name;
  }
}

std::string ChunkOf(const std::string& data) {
  if (data.empty()) return {};
  char size[20];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return size + data + "\r\n";
}

TEST(IcapScannerTest, AReplyStreamedWhileTheMessageIsSentCountsAtItsEnd) {
  // The server sends each chunk back as soon as it has read it: neither
  // side may wait for the other to read first.
  FakeDaemon daemon(
      Server(Options("Preview: 1024\r\n"),
             [](Peer& peer, const Peer::Request& request) {
               const std::string http = "HTTP/1.1 200 OK\r\n\r\n";
               if (!peer.Send(k100 + "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=" +
                              std::to_string(http.size()) + "\r\n\r\n" + http +
                              ChunkOf(request.body))) {
                 return false;
               }
               for (;;) {
                 std::string data;
                 bool last = false;
                 if (!peer.ReadChunk(&data, &last)) return false;
                 if (last) return peer.Send("0\r\n\r\n");
                 if (!peer.Send(ChunkOf(data))) return false;
               }
             }),
      FakeDaemon::Transport::kTcp);
  const IcapScanner scanner = ScannerFor(daemon, kLong);
  const std::string message = Message(8 * 1024 * 1024);
  const ScanOutcome outcome = scanner.ScanKnownSize(StringBlockReader(message), message.size());
  EXPECT_EQ(outcome.verdict, CheckVerdict::kClean) << outcome.detail;
  EXPECT_EQ(outcome.detail, "ICAP 200 with the message unchanged");
  EXPECT_EQ(scanner.Scan(StringBlockReader(message)).verdict, CheckVerdict::kClean);
  EXPECT_EQ(scanner.ConnectionsOpened(), 1u);
}

TEST(IcapScannerTest, APreviewSentBackIsNoMessageSentBack) {
  // A 200 to the preview carries the preview at most: not the message.
  FakeDaemon daemon(Server(Options("Preview: 10\r\n"),
                           [](Peer& peer, const Peer::Request& request) {
                             return peer.Send(Echo(request.body));
                           }),
                    FakeDaemon::Transport::kTcp);
  const ScanOutcome outcome = ScannerFor(daemon, kLong).Scan(StringBlockReader(Message(100)));
  EXPECT_EQ(outcome.verdict, CheckVerdict::kInfected) << outcome.detail;
}

TEST(IcapScannerTest, A204ToThePreviewIsTheServersVerdict) {
  FakeDaemon daemon(Server(Options("Preview: 10\r\n"),
                           [](Peer& peer, const Peer::Request&) { return peer.Send(k204); }),
                    FakeDaemon::Transport::kTcp);
  const IcapScanner scanner = ScannerFor(daemon, kLong);
  const ScanOutcome outcome = scanner.Scan(StringBlockReader(Message(1000)));
  EXPECT_EQ(outcome.verdict, CheckVerdict::kClean) << outcome.detail;
  EXPECT_NE(outcome.detail.find("to the preview of 10 bytes"), std::string::npos);
  // The connection is still in step: the next scan reuses it.
  EXPECT_EQ(scanner.Scan(StringBlockReader(Message(1000))).verdict, CheckVerdict::kClean);
  EXPECT_EQ(scanner.ConnectionsOpened(), 1u);
}

TEST(IcapScannerTest, MaxConnectionsBoundsTheConnectionsOpen) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  FakeDaemon daemon(Server(Options("Max-Connections: 2\r\n"),
                           [&](Peer& peer, const Peer::Request&) {
                             const int now = ++inside;
                             int seen = most.load();
                             while (now > seen && !most.compare_exchange_weak(seen, now)) {
                             }
                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                             --inside;
                             return peer.Send(k204);
                           }),
                    FakeDaemon::Transport::kTcp);
  const IcapScanner scanner = ScannerFor(daemon, kLong);
  // The options first, so that the bound is known to every thread.
  ASSERT_EQ(scanner.Scan(StringBlockReader("x")).verdict, CheckVerdict::kClean);
  std::vector<std::thread> threads;
  std::atomic<int> clean{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        clean += scanner.Scan(StringBlockReader("message")).verdict == CheckVerdict::kClean;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(clean.load(), 30);
  EXPECT_LE(scanner.ConnectionsOpened(), 2u);
  EXPECT_LE(most.load(), 2);
}

TEST(IcapScannerTest, AnUnreachableServerIsAScannerError) {
  IcapUrl url;
  std::string error;
  ASSERT_TRUE(IcapUrl::Parse("--icap", "icap://127.0.0.1:1/avscan", &url, &error));
  const ScanOutcome outcome = IcapScanner(url, kLong).Scan(StringBlockReader("x"));
  EXPECT_EQ(outcome.verdict, CheckVerdict::kError);
  EXPECT_NE(outcome.detail.find("127.0.0.1:1"), std::string::npos) << outcome.detail;
}

TEST(IcapScannerTest, ProbeAsksOptionsAndSaysWhatTheServiceOffers) {
  std::atomic<int> optionsAsked{0};
  FakeDaemon daemon(
      Server(
          Options("Preview: 1024\r\nOptions-TTL: 30\r\nService: Test AV\r\n"),
          [](Peer& peer, const Peer::Request&) { return peer.Send(k204); }, &optionsAsked),
      FakeDaemon::Transport::kTcp);
  const IcapScanner scanner = ScannerFor(daemon, kLong);
  std::string description;
  std::string error;
  ASSERT_TRUE(scanner.Probe(&description, &error)) << error;
  EXPECT_NE(description.find("preview 1024 bytes"), std::string::npos) << description;
  EXPECT_NE(description.find("options for 30 s"), std::string::npos) << description;
  EXPECT_NE(description.find("(Test AV)"), std::string::npos) << description;
  ASSERT_TRUE(scanner.Probe(&description, &error)) << error;
  EXPECT_EQ(optionsAsked.load(), 2);  // not from the cache
}

}  // namespace
}  // namespace checker
