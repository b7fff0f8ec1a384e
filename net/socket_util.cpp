#include "net/socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "framework/decimal_text.h"
#include "framework/scoped_fd.h"

namespace net {
namespace {

std::string ErrnoText(int code) { return std::strerror(code); }

}  // namespace

// The stored family picks the form. A SocketAddress that was never filled in has family 0 and
// gives the placeholder text, so a log line can be built even after an address lookup failed.
std::string SocketAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "(unknown address)";
}

uint16_t SocketAddress::Port() const {
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

bool SocketAddress::IsLoopback() const {
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    // The whole 127/8 block is loopback, not one address; in host order its first octet is the top
    // byte.
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
      return true;
    }
    // A dual-stack IPv6 listener shows IPv4 clients in mapped form (::ffff:a.b.c.d), where byte 12
    // is the first IPv4 octet.
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

HostError SplitHostPort(const std::string& text, std::string* host, std::string* port,
                        std::string* error) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The bracket must be followed by a colon, which rejects "[::1]" and "[::1]1110". For
    // "[::1]:1110" `close` is 4, so the host is the 3 characters from 1 and the port starts at 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "'" + text + "' is not HOST:PORT";
      return ERR_BAD_PARAMETER;
    }
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    return ERR_OK;
  }
  const size_t colon = text.rfind(':');
  // Several colons without brackets mean a bare IPv6 address, whose last group could not be told
  // from a port.
  if (colon == std::string::npos || text.find(':') != colon) {
    *error = "'" + text + "' is not HOST:PORT";
    return ERR_BAD_PARAMETER;
  }
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return ERR_OK;
}

HostError ResolveAddress(const std::string& text, bool allowPortZero, SocketAddress* out,
                         std::string* error) {
  std::string hostPart;
  std::string portPart;
  const HostError split = SplitHostPort(text, &hostPart, &portPart, error);
  if (HostFailed(split)) {
    return split;
  }
  uint16_t port = 0;
  if (hostPart.empty() ||
      !framework::ParsePort(
          portPart, allowPortZero ? framework::PortZero::kAllowed : framework::PortZero::kRefused,
          &port)) {
    *error = "'" + text + "' is not HOST:PORT with a port from " +
             std::string(allowPortZero ? "0" : "1") + " to 65535";
    return ERR_BAD_PARAMETER;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(hostPart.c_str(), portPart.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = "cannot resolve '" + hostPart + "': " + gai_strerror(rc);
    return ERR_NOT_FOUND;
  }
  // IPv4 first: "localhost" then means what most servers listen on.
  const addrinfo* chosen = found;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
  }
  *out = SocketAddress{};
  std::memcpy(&out->storage, chosen->ai_addr, chosen->ai_addrlen);
  out->length = chosen->ai_addrlen;
  freeaddrinfo(found);
  return ERR_OK;
}

HostError LocalAddressOf(int fd, SocketAddress* out) {
  // The length goes in as the room available and comes back as the size used, so it has to be set
  // again before each call.
  out->length = sizeof out->storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&out->storage), &out->length) != 0) {
    return ERR_NOT_AVAILABLE;
  }
  return ERR_OK;
}

HostError PeerAddressOf(int fd, SocketAddress* out) {
  out->length = sizeof out->storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&out->storage), &out->length) != 0) {
    return ERR_NOT_AVAILABLE;
  }
  return ERR_OK;
}

int ListenOn(const SocketAddress& address, std::string* error) {
  framework::ScopedFd fd(socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.open()) {
    *error = "cannot make a socket: " + ErrnoText(errno);
    return -1;
  }
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    const int code = errno;
    *error = "cannot listen on " + address.ToString() + ": " +
             (code == EADDRINUSE ? std::string("address already in use") : ErrnoText(code));
    return -1;
  }
  // POP3 servers speak first: a client whose connection overflowed the
  // accept queue would wait for a greeting for ever. The kernel caps the
  // backlog at net.core.somaxconn.
  if (listen(fd.get(), SOMAXCONN) != 0) {
    const int code = errno;
    *error = "cannot listen on " + address.ToString() + ": " + ErrnoText(code);
    return -1;
  }
  return fd.Release();
}

int ConnectTo(const SocketAddress& address, uint32_t timeoutMs, int cancelFd, std::string* error,
              const BeforeConnect& beforeConnect) {
  framework::ScopedFd fd(
      socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.open()) {
    *error = "cannot make a socket: " + ErrnoText(errno);
    return -1;
  }
  if (beforeConnect && !beforeConnect(fd.get(), error)) {
    return -1;
  }
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) {
      const int code = errno;
      *error = ErrnoText(code);
      return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        *error = "connection timed out";
        return -1;
      }
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {cancelFd, POLLIN, 0}};
      const int ready = poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        const int code = errno;
        *error = ErrnoText(code);
        return -1;
      }
      if (cancelFd >= 0 && (fds[1].revents & POLLIN) != 0) {
        *error = "cancelled";
        return -1;
      }
      if (fds[0].revents != 0) {
        break;
      }
    }
    int code = 0;
    socklen_t codeLength = sizeof code;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &code, &codeLength) != 0) {
      code = errno;
    }
    if (code != 0) {
      *error = ErrnoText(code);
      return -1;
    }
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.Release();
}

AcceptResult AcceptUnlessStopped(int listenFd, int stopFd) {
  AcceptResult result;
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // A failed wait is reported as a stop, so that a caller's loop ends instead of spinning on
      // the same error.
      result.stopped = true;
      result.error = errno;
      return result;
    }
    // The stop comes before waiting clients, so a steady stream of them cannot put it off.
    if (fds[1].revents != 0) {
      result.stopped = true;
      return result;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      break;
    }
  }
  result.fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (result.fd < 0) {
    result.error = errno;
  }
  return result;
}

void TuneConnectedSocket(int fd, uint32_t sendTimeoutMs) {
  const int one = 1;
  // Commands and status lines are short; without this they could be held back until earlier data
  // is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(sendTimeoutMs / 1000);
  // 2500 ms becomes 2 s and 500000 us. A value of 0 means no time-out to the kernel.
  timeout.tv_usec = static_cast<suseconds_t>((sendTimeoutMs % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// send may take a part, so pointer and length advance by what went out. A send time-out set by
// TuneConnectedSocket arrives as EAGAIN and counts as failure; some bytes may have left by then,
// so the caller cannot simply repeat the call.
bool SendAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which ends the
    // process by default.
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace net
