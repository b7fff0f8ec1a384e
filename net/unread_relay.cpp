#include "net/unread_relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/log_text.h"
#include "net/socket_util.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = size_t{64} * 1024;

std::string DescribeIdle(std::chrono::milliseconds idle, const std::string& setting) {
  return "neither side sent anything for " + framework::DescribeDuration(idle) +
         framework::SettingSuffix(setting);
}

}  // namespace

UnreadRelayResult RelayUnread(int clientFd, int serverFd, std::chrono::milliseconds idleTimeout,
                              const std::string& idleSetting, int stopFd) {
  UnreadRelayResult result;
  const int fds[2] = {clientFd, serverFd};
  const char* const names[2] = {"client", "server"};
  uint64_t* const counts[2] = {&result.fromClient, &result.fromServer};
  bool reading[2] = {true, true};
  std::vector<uint8_t> buffer(kBlock);
  Clock::time_point lastActivity = Clock::now();

  while (reading[0] || reading[1]) {
    int wait = -1;
    if (idleTimeout.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            lastActivity + idleTimeout - Clock::now())
                            .count();
      if (left <= 0) {
        result.end = DescribeIdle(idleTimeout, idleSetting);
        return result;
      }
      wait = static_cast<int>(std::min<int64_t>(left, int64_t{24} * 3600 * 1000));
    }
    // A side whose stream has ended keeps its place with a descriptor poll
    // ignores (its hang-up would otherwise wake every poll).
    pollfd polled[3] = {{reading[0] ? fds[0] : -1, POLLIN, 0},
                        {reading[1] ? fds[1] : -1, POLLIN, 0},
                        {stopFd, POLLIN, 0}};
    const int ready = poll(polled, stopFd >= 0 ? 3 : 2, wait);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      result.end = std::string("waiting for data failed: ") + std::strerror(errno);
      return result;
    }
    if (stopFd >= 0 && polled[2].revents != 0) {
      result.end = "the proxy is stopping";
      return result;
    }
    for (int i = 0; i < 2; ++i) {
      if (!reading[i] || polled[i].revents == 0) {
        continue;
      }
      const ssize_t got = recv(fds[i], buffer.data(), buffer.size(), 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (got < 0) {
        result.end = std::string("the ") + names[i] + " connection failed: " + std::strerror(errno);
        return result;
      }
      lastActivity = Clock::now();
      if (got == 0) {
        // Passed on as a half-close: the other side may still answer.
        reading[i] = false;
        shutdown(fds[1 - i], SHUT_WR);
        continue;
      }
      *counts[i] += static_cast<uint64_t>(got);
      if (!SendAll(fds[1 - i], buffer.data(), static_cast<size_t>(got))) {
        result.end = std::string("the ") + names[1 - i] + " side does not take data";
        return result;
      }
    }
  }
  result.end = "both sides closed the connection";
  return result;
}

}  // namespace net
