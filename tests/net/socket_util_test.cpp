// The proxy's listening socket.
#include "net/socket_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace monitor_test {
namespace {

// POP3 servers speak first, so a client whose connection overflowed the
// accept queue would wait for ever: connections made while nobody accepts,
// far more than the old backlog of 128, all complete and are all accepted.
TEST(ListenOnTest, TheAcceptQueueHoldsABurstOfClients) {
  // The kernel caps every backlog at net.core.somaxconn.
  int somaxconn = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  if (somaxconn <= 129) {
    GTEST_SKIP() << "net.core.somaxconn is " << somaxconn;
  }
  const int kClients = std::min(300, somaxconn);
  net::SocketAddress address;
  std::string error;
  ASSERT_EQ(net::ResolveAddress("127.0.0.1:0", true, &address, &error), ERR_OK) << error;
  const int listener = net::ListenOn(address, &error);
  ASSERT_GE(listener, 0) << error;
  net::SocketAddress bound;
  ASSERT_EQ(net::LocalAddressOf(listener, &bound), ERR_OK);

  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&bound.storage), bound.length);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << i;
  }
  // Every connect completes (a refused SYN would leave it pending and
  // retried for seconds).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t connected = 0;
  while (connected < clients.size() && std::chrono::steady_clock::now() < deadline) {
    connected = 0;
    std::vector<pollfd> fds;
    for (int fd : clients) fds.push_back({fd, POLLOUT, 0});
    poll(fds.data(), fds.size(), 100);
    for (const pollfd& p : fds) {
      int failure = 0;
      socklen_t length = sizeof failure;
      if ((p.revents & POLLOUT) != 0 &&
          getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0) {
        ++connected;
      }
    }
  }
  EXPECT_EQ(connected, clients.size());

  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  int accepted = 0;
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) break;
    ++accepted;
    close(fd);
  }
  EXPECT_EQ(accepted, kClients);
  for (int fd : clients) close(fd);
  close(listener);
}

}  // namespace
}  // namespace monitor_test
