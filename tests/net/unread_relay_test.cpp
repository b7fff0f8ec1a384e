// The relay of connections nobody may read (implicit TLS): byte for byte
// both ways, half-closes passed on, and its three other ends.
#include "net/unread_relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "tests/net/test_sockets.h"

namespace monitor_test {
namespace {

using net::RelayUnread;
using net::UnreadRelayResult;

// A client and a server, each a socket pair: the relay holds one end of
// each, the test the other.
class UnreadRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server_), 0);
    stop_ = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop_, 0);
  }
  void TearDown() override {
    for (int fd : {client_[0], client_[1], server_[0], server_[1], stop_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  std::future<UnreadRelayResult> Start(std::chrono::milliseconds idle) {
    return std::async(std::launch::async, [this, idle] {
      return RelayUnread(client_[0], server_[0], idle, "--idle-timeout", stop_);
    });
  }
  // Reads until the peer ends its stream.
  static std::string ReadToEnd(int fd) {
    std::string bytes;
    char block[65536];
    for (;;) {
      pollfd in = {fd, POLLIN, 0};
      if (poll(&in, 1, static_cast<int>(kSocketWait.count())) <= 0) {
        return bytes + "<time-out>";
      }
      const ssize_t got = recv(fd, block, sizeof block, 0);
      if (got <= 0) {
        return bytes;
      }
      bytes.append(block, static_cast<size_t>(got));
    }
  }
  static std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
      c = static_cast<char>(random() & 0xff);
    }
    // Lines a POP3 reader would act on pass untouched too.
    return "STLS\r\nCAPA\r\n+OK\r\n" + bytes + "\r\n.\r\n";
  }

  int client_[2] = {-1, -1};  // [0] the relay's, [1] the client's
  int server_[2] = {-1, -1};  // [0] the relay's, [1] the server's
  int stop_ = -1;
};

TEST_F(UnreadRelayTest, PassesBothWaysByteForByteAndHalfClosesInTurn) {
  auto relay = Start(std::chrono::milliseconds(0));
  const std::string up = RandomBytes(1 << 20, 1);
  const std::string down = RandomBytes(3 << 20, 2);
  std::thread clientWriter([&] {
    SendText(client_[1], up);
    shutdown(client_[1], SHUT_WR);
  });
  // The server reads the client's whole stream and its end, and only then
  // answers: the half-close went through while the answer can still come.
  EXPECT_TRUE(ReadToEnd(server_[1]) == up);
  clientWriter.join();
  std::thread serverWriter([&] {
    SendText(server_[1], down);
    shutdown(server_[1], SHUT_WR);
  });
  EXPECT_TRUE(ReadToEnd(client_[1]) == down);
  serverWriter.join();
  const UnreadRelayResult result = relay.get();
  EXPECT_EQ(result.end, "both sides closed the connection");
  EXPECT_EQ(result.fromClient, up.size());
  EXPECT_EQ(result.fromServer, down.size());
}

TEST_F(UnreadRelayTest, EndsWhenNeitherSideSendsForTheIdleTimeOut) {
  auto relay = Start(std::chrono::milliseconds(100));
  ASSERT_TRUE(SendText(client_[1], "hello"));
  EXPECT_EQ(ReadUntil(server_[1], "hello"), "hello");
  const UnreadRelayResult result = relay.get();
  EXPECT_EQ(result.end, "neither side sent anything for 100 ms (--idle-timeout)");
  EXPECT_EQ(result.fromClient, 5u);
}

TEST_F(UnreadRelayTest, EndsWhenTheProxyStops) {
  auto relay = Start(std::chrono::milliseconds(0));
  ASSERT_TRUE(SendText(server_[1], "x"));
  EXPECT_EQ(ReadUntil(client_[1], "x"), "x");
  const uint64_t one = 1;
  ASSERT_EQ(write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ(relay.get().end, "the proxy is stopping");
}

TEST_F(UnreadRelayTest, EndsWhenTheOtherSideCannotTakeData) {
  auto relay = Start(std::chrono::milliseconds(0));
  // The server is gone: its end is passed on to the client ...
  close(server_[1]);
  server_[1] = -1;
  EXPECT_EQ(ReadToEnd(client_[1]), "");
  // ... and what the client still sends has nowhere to go.
  ASSERT_TRUE(SendText(client_[1], "late"));
  const UnreadRelayResult result = relay.get();
  EXPECT_EQ(result.end, "the server side does not take data");
  EXPECT_EQ(result.fromClient, 4u);
}

}  // namespace
}  // namespace monitor_test
