/*
 * Waits on the socket and feeds a ProxyHeaderParser until it has judged the header. Each round
 * peeks at the waiting bytes, lets the parser say how many are the header's, and then takes just
 * those off the socket, so the parser and the socket stay in step.
 */
#include "net/proxy_header_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace net {

bool ReadProxyHeader(int fd, uint32_t timeoutMs, int cancelFd, ProxyHeader* header,
                     std::string* error) {
  ProxyHeaderParser parser;
  std::vector<uint8_t> buffer(ProxyHeaderParser::kMaxLength);
  // Set once for the whole header, so a peer that sends a byte now and then cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t read = 0;
  while (parser.GetState() == ProxyHeaderParser::State::kIncomplete) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      *error = read == 0 ? "no PROXY protocol header came in time"
                         : "the PROXY protocol header did not end in time";
      return false;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    const int ready = poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      *error = std::string("waiting for the PROXY protocol header failed: ") + std::strerror(errno);
      return false;
    }
    // Checked before the connection, so stopping wins even when header bytes are waiting.
    if (cancelFd >= 0 && fds[1].revents != 0) {
      *error = "the proxy is stopping";
      return false;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    // Only what the header may still take is looked at; of that, the
    // bytes the parser took are read off the socket.
    const ssize_t peeked = recv(fd, buffer.data(), parser.MaxRemaining(), MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      *error = std::string("reading the PROXY protocol header failed: ") + std::strerror(errno);
      return false;
    }
    // MaxRemaining is above 0 while the header is incomplete, so 0 can only mean that the peer
    // closed.
    if (peeked == 0) {
      *error = read == 0 ? "the peer closed the connection before a PROXY protocol header"
                         : "the peer closed the connection inside the PROXY protocol header";
      return false;
    }
    const size_t taken = parser.Feed(buffer.data(), static_cast<size_t>(peeked));
    if (taken > 0) {
      // The peek showed these bytes to be queued already, so this does not wait for the peer.
      // Overwriting the buffer is harmless, because the parser keeps its own copy.
      const ssize_t consumed = recv(fd, buffer.data(), taken, MSG_WAITALL);
      if (consumed != static_cast<ssize_t>(taken)) {
        *error = "reading the PROXY protocol header failed";
        return false;
      }
      read += taken;
    }
  }
  if (parser.GetState() == ProxyHeaderParser::State::kInvalid) {
    *error = parser.Error();
    return false;
  }
  *header = parser.Header();
  return true;
}

}  // namespace net
