// The metrics endpoint: request heads (every byte split included), the
// answers, and the server on real sockets: a silent or slow scraper holds
// up nobody else, the request size and connection count are bounded.
#include "app/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/http_request.h"

namespace app_test {
namespace {

using app::HttpHeadStatus;

// Covers the four results of the parser. Empty lines before the request line are skipped, LF alone
// ends a line as CRLF does, and a body after the head does not matter. Folded header lines are
// refused.
TEST(HttpRequestTest, Heads) {
  const struct {
    std::string text;
    HttpHeadStatus status;
    // Method and target are compared only for complete heads; the other cases leave them empty.
    const char* method;
    const char* target;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", HttpHeadStatus::kComplete, "GET", "/metrics"},
      {"GET /metrics HTTP/1.0\n\n", HttpHeadStatus::kComplete, "GET", "/metrics"},  // LF alone
      {"\r\n\r\nGET /m?a=b HTTP/1.1\r\n\r\n", HttpHeadStatus::kComplete, "GET", "/m?a=b"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", HttpHeadStatus::kComplete, "POST",
       "/metrics"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", HttpHeadStatus::kIncomplete, "", ""},
      {"GET /metrics HTTP/1.1", HttpHeadStatus::kIncomplete, "", ""},
      {"", HttpHeadStatus::kIncomplete, "", ""},
      {"GET /metrics\r\n\r\n", HttpHeadStatus::kMalformed, "", ""},             // no version
      {"GET  /metrics HTTP/1.1\r\n\r\n", HttpHeadStatus::kMalformed, "", ""},   // two blanks
      {"GET /metrics HTTP/1.1 x\r\n\r\n", HttpHeadStatus::kMalformed, "", ""},  // a fourth word
      {"GET /metrics HTTP/11\r\n\r\n", HttpHeadStatus::kMalformed, "", ""},
      {"G(T /metrics HTTP/1.1\r\n\r\n", HttpHeadStatus::kMalformed, "", ""},  // not a token
      {"GET /met\x01rics HTTP/1.1\r\n\r\n", HttpHeadStatus::kMalformed, "", ""},
      {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", HttpHeadStatus::kMalformed, "", ""},
      {"GET /metrics HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", HttpHeadStatus::kMalformed, "", ""},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       HttpHeadStatus::kTooLarge, "", ""},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a'), HttpHeadStatus::kTooLarge, "", ""},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because two of the cases are over 9000 bytes long.
    SCOPED_TRACE(c.text.substr(0, 60));
    app::HttpRequestHead head;
    // The limit is 8192 bytes. The long header makes a head of 26 + 9000 = 9026 bytes before any
    // line end, so it is too large whether or not its end has come.
    EXPECT_EQ(app::ParseHttpRequestHead(c.text, 8192, &head), c.status);
    if (c.status == HttpHeadStatus::kComplete) {
      EXPECT_EQ(head.method, c.method);
      EXPECT_EQ(head.target, c.target);
    }
  }
}

// A whole head is told complete only once its last byte has come.
TEST(HttpRequestTest, EverySplitOfAHead) {
  const std::string text = "GET /metrics HTTP/1.1\r\nHost: localhost:9110\r\nAccept: */*\r\n\r\n";
  // Starts with no bytes at all and stops one short of the whole. The last cut ends in "\r\n\r",
  // which must still count as incomplete.
  for (size_t cut = 0; cut < text.size(); ++cut) {
    app::HttpRequestHead head;
    EXPECT_EQ(app::ParseHttpRequestHead(text.substr(0, cut), 8192, &head),
              HttpHeadStatus::kIncomplete)
        << cut;
  }
  app::HttpRequestHead head;
  EXPECT_EQ(app::ParseHttpRequestHead(text, 8192, &head), HttpHeadStatus::kComplete);
}

TEST(HttpRequestTest, Answers) {
  const auto render = [] { return std::string("up 1\n"); };
  const struct {
    HttpHeadStatus status;
    app::HttpRequestHead head;
    const char* statusLine;
  } cases[] = {
      {HttpHeadStatus::kComplete, {"GET", "/metrics", "HTTP/1.1"}, "HTTP/1.1 200 OK\r\n"},
      {HttpHeadStatus::kComplete, {"GET", "/metrics?x=1", "HTTP/1.0"}, "HTTP/1.1 200 OK\r\n"},
      {HttpHeadStatus::kComplete,
       {"POST", "/metrics", "HTTP/1.1"},
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {HttpHeadStatus::kComplete, {"GET", "/", "HTTP/1.1"}, "HTTP/1.1 404 Not Found\r\n"},
      {HttpHeadStatus::kComplete, {"GET", "/metricsx", "HTTP/1.1"}, "HTTP/1.1 404 Not Found\r\n"},
      {HttpHeadStatus::kComplete,
       {"GET", "http://h/metrics", "HTTP/1.1"},
       "HTTP/1.1 400 Bad Request\r\n"},
      {HttpHeadStatus::kComplete,
       {"GET", "/metrics", "HTTP/2.0"},
       "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {HttpHeadStatus::kMalformed, {}, "HTTP/1.1 400 Bad Request\r\n"},
      {HttpHeadStatus::kTooLarge, {}, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    const std::string answer = app::HttpResponseFor(c.status, c.head, render);
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    const size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string body = answer.substr(end + 4);
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
  }
  const std::string ok =
      app::HttpResponseFor(HttpHeadStatus::kComplete, {"GET", "/metrics", "HTTP/1.1"}, render);
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_EQ(ok.substr(ok.size() - 5), "up 1\n");
  const std::string notAllowed =
      app::HttpResponseFor(HttpHeadStatus::kComplete, {"DELETE", "/metrics", "HTTP/1.1"}, render);
  EXPECT_NE(notAllowed.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
  // HEAD: the headers of the GET, its length included, and nothing after them.
  const std::string head =
      app::HttpResponseFor(HttpHeadStatus::kComplete, {"HEAD", "/metrics", "HTTP/1.1"}, render);
  EXPECT_EQ(head, ok.substr(0, ok.size() - 5));
  EXPECT_NE(head.find("\r\nContent-Length: 5\r\n"), std::string::npos);
}

// Returns a connected socket that the caller must close, or -1 when the connection fails; in that
// case the descriptor is already closed.
int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes (or 30 s pass).
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd in = {fd, POLLIN, 0};
    if (poll(&in, 1, 30000) <= 0) {
      // The mark keeps a server that goes silent apart from one that closes without an answer,
      // which gives an empty text.
      return text + "(time-out)";
    }
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // A receive error ends the reading just as a close does, and what came before it is returned.
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
}

// One request on a connection of its own. It returns only when the server closes or ReadAll gives
// up, so it relies on the server closing after its answer.
std::string Exchange(uint16_t port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) {
    return "(no connection)";
  }
  // MSG_NOSIGNAL matters because the server may answer and close before it has read everything, as
  // with a request over the limit. Without it, writing to a closed connection could end the test
  // program with SIGPIPE.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = ReadAll(fd);
  close(fd);
  return answer;
}

// Starts a new server on a free port for each test. Its render function returns fixed text and
// counts its calls, so a test can see whether metrics were produced at all.
class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<app::MetricsServer>(
        [this] {
          ++renders_;
          return std::string("pop3guard_up 1\n");
        },
        [](const std::string&) {});
    std::string error;
    ASSERT_EQ(server_->Start("127.0.0.1:0", &error), ERR_OK) << error;
    ASSERT_NE(server_->Port(), 0);
  }

  // Atomic because the server renders on another thread while the test waits in ReadAll. Declared
  // before server_, so it still exists while the server is being destroyed.
  std::atomic<int> renders_{0};
  std::unique_ptr<app::MetricsServer> server_;
};

TEST_F(MetricsServerTest, ServesMetricsAndRefusesTheRest) {
  const std::string ok = Exchange(server_->Port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  // The rendered line is 15 bytes long and must be the end of the answer.
  EXPECT_EQ(ok.substr(ok.size() - 15), "pop3guard_up 1\n");
  EXPECT_EQ(renders_.load(), 1);
  EXPECT_EQ(Exchange(server_->Port(), "PUT /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405", 0),
            0u);
  EXPECT_EQ(Exchange(server_->Port(), "GET /x HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(Exchange(server_->Port(), "hello\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  // Still 1: the requests refused with 405, 404 and 400 did not call render.
  EXPECT_EQ(renders_.load(), 1);
  // A request that never ends its head is answered at the limit, not read on.
  const std::string large =
      Exchange(server_->Port(), "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a'));
  EXPECT_EQ(large.rfind("HTTP/1.1 431", 0), 0u) << large.substr(0, 80);
}

TEST_F(MetricsServerTest, ARequestSentByteByByte) {
  const int fd = Connect(server_->Port());
  ASSERT_GE(fd, 0);
  // Sends 25 bytes in 25 calls. The server may receive them in several pieces and must keep what
  // it has until the head is complete.
  for (char c : std::string("GET /metrics HTTP/1.1\r\n\r\n")) {
    send(fd, &c, 1, MSG_NOSIGNAL);
  }
  const std::string answer = ReadAll(fd);
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
}

// Out of descriptors, the listener stays readable (the connection waits in
// the backlog): the server must not try again at once. Counted over the
// life of a scrape that ends at its --metrics-timeout, the attempts stay a
// handful (one per pause), and serving goes on once descriptors are back.
TEST(MetricsServerLimitsTest, OutOfDescriptorsTheAcceptLoopBacksOff) {
  std::atomic<bool> shortage{false};
  std::atomic<int> failed{0};
  std::atomic<int> accepted{0};
  std::mutex logMutex;
  std::vector<std::string> log;
  app::MetricsServer::Limits limits;
  limits.timeout = std::chrono::milliseconds(600);
  limits.acceptPause = std::chrono::milliseconds(100);
  app::MetricsServer server([] { return std::string("pop3guard_up 1\n"); },
                            [&](const std::string& line) {
                              std::lock_guard<std::mutex> lock(logMutex);
                              log.push_back(line);
                            },
                            limits,
                            [&](int listenFd) {
                              if (shortage.load()) {
                                ++failed;
                                errno = EMFILE;
                                return -1;
                              }
                              const int fd =
                                  accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                              accepted += fd >= 0 ? 1 : 0;
                              return fd;
                            });
  std::string error;
  ASSERT_EQ(server.Start("127.0.0.1:0", &error), ERR_OK) << error;
  // A silent scrape, taken while descriptors are there.
  const int silent = Connect(server.Port());
  ASSERT_GE(silent, 0);
  send(silent, "GET /met", 8, MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (accepted.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(accepted.load(), 1);
  shortage = true;
  const int waiting = Connect(server.Port());
  ASSERT_GE(waiting, 0);
  // Ended unanswered at its time-out, while the other waits in the backlog.
  EXPECT_EQ(ReadAll(silent), "");
  const int attempts = failed.load();
  close(silent);
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, 600 / 100 + 4) << "the accept loop spun";
  shortage = false;
  send(waiting, "GET /metrics HTTP/1.1\r\n\r\n", 25, MSG_NOSIGNAL);
  const std::string answer = ReadAll(waiting);
  close(waiting);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  server.Stop();
  std::lock_guard<std::mutex> lock(logMutex);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], std::string("metrics: cannot accept a connection: ") + std::strerror(EMFILE) +
                        "; trying again every 100 ms (the connection waits in the backlog)");
  EXPECT_EQ(log[1].rfind("metrics: accepting again after ", 0), 0u) << log[1];
}

// Silent scrapers up to the limit hold up neither a later one nor the
// server; one beyond the limit is closed at once.
TEST_F(MetricsServerTest, SilentScrapersHoldUpNobody) {
  std::vector<int> silent;
  for (size_t i = 0; i + 1 < app::MetricsServer::Limits().maxConnections; ++i) {
    silent.push_back(Connect(server_->Port()));
    ASSERT_GE(silent.back(), 0);
    send(silent.back(), "GET /met", 8, MSG_NOSIGNAL);
  }
  const std::string ok = Exchange(server_->Port(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  // The last place taken: the next connection is closed unanswered.
  silent.push_back(Connect(server_->Port()));
  ASSERT_GE(silent.back(), 0);
  // Seen once the server has taken the full one (its answer comes after).
  const int beyond = Connect(server_->Port());
  ASSERT_GE(beyond, 0);
  EXPECT_EQ(ReadAll(beyond), "");
  close(beyond);
  for (int fd : silent) {
    close(fd);
  }
  // Places free again, once the server has seen the closes (each attempt it
  // makes before that is closed unanswered).
  std::string again;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    again = Exchange(server_->Port(), "GET /metrics HTTP/1.1\r\n\r\n");
  } while (again.rfind("HTTP/1.1 200", 0) != 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << again;
  server_->Stop();
  EXPECT_EQ(Connect(server_->Port()), -1);
}

// The two failures have different codes: an address that cannot be parsed is a bad parameter,
// while a good one in use is not available. The same server object is started twice, so a failed
// Start must leave it fit for another try.
TEST(MetricsServerStartTest, BadAddressesAreOneLine) {
  app::MetricsServer server([] { return std::string(); }, [](const std::string&) {});
  std::string error;
  EXPECT_EQ(server.Start("nowhere", &error), ERR_BAD_PARAMETER);
  EXPECT_EQ(error, "bad --metrics: 'nowhere' is not HOST:PORT");
  app::MetricsServer first([] { return std::string(); }, [](const std::string&) {});
  ASSERT_EQ(first.Start("127.0.0.1:0", &error), ERR_OK) << error;
  // The first server is still listening on this port, so the second one cannot bind to it.
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  EXPECT_EQ(server.Start(taken, &error), ERR_NOT_AVAILABLE);
  EXPECT_EQ(error, "metrics: cannot listen on " + taken + ": address already in use");
}

}  // namespace
}  // namespace app_test
