#include "checker/scanner_connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "framework/scoped_fd.h"

namespace checker {

namespace {

// Gives poll a time-out rounded up, so it does not wake just before the deadline: 5.7 ms left
// gives 6. Less than a whole millisecond left gives 0, which WaitFor takes as timed out. The cap
// of one minute keeps the value within an int; WaitFor loops for longer waits.
int MillisecondsLeft(ScannerConnection::Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0) {
    return 0;
  }
  return static_cast<int>(std::min<int64_t>(left + 1, 60 * 1000));
}

// Frees getaddrinfo's list with the holder.
struct AddrInfoFree {
  void operator()(addrinfo* list) const {
    if (list != nullptr) {
      freeaddrinfo(list);
    }
  }
};

}  // namespace

ScannerConnection::~ScannerConnection() { Close(); }

void ScannerConnection::Close() { fd_.Close(); }

bool ScannerConnection::Wait(short events, Deadline deadline, std::string* error) {
  return WaitFor(fd_.get(), events, deadline, error);
}

bool ScannerConnection::WaitFor(int fd, short events, Deadline deadline, std::string* error) {
  for (;;) {
    const int ms = MillisecondsLeft(deadline);
    if (ms == 0) {
      *error = "timed out";
      return false;
    }
    pollfd pfd{fd, events, 0};
    const int ready = ::poll(&pfd, 1, ms);
    // Also true for POLLERR or POLLHUP, which poll reports unasked. The caller learns the actual
    // error from its next socket call.
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
  }
}

int ScannerConnection::ConnectOne(const sockaddr* target, socklen_t length, int family,
                                  Deadline deadline, std::string* error) {
  framework::ScopedFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (family != AF_UNIX) {
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  int rc = 0;
  do {
    rc = ::connect(fd.get(), target, length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS && errno != EAGAIN) {
    *error = std::string("cannot connect: ") + std::strerror(errno);
    return -1;
  }
  if (rc != 0) {
    if (!WaitFor(fd.get(), POLLOUT, deadline, error)) {
      *error = "connect " + *error;
      return -1;
    }
    int soError = 0;
    socklen_t soLength = sizeof(soError);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &soLength);
    if (soError != 0) {
      *error = std::string("cannot connect: ") + std::strerror(soError);
      return -1;
    }
  }
  return fd.Release();
}

bool ScannerConnection::Connect(const ScannerAddress& address, Deadline deadline,
                                std::string* error) {
  Close();
  const std::string where = address.Describe();
  if (address.kind == ScannerAddress::Kind::kUnix) {
    sockaddr_un unixAddress{};
    unixAddress.sun_family = AF_UNIX;
    std::memcpy(unixAddress.sun_path, address.path.data(),
                std::min(address.path.size(), sizeof(unixAddress.sun_path) - 1));
    fd_.Reset(ConnectOne(reinterpret_cast<const sockaddr*>(&unixAddress), sizeof(unixAddress),
                         AF_UNIX, deadline, error));
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc =
        getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
    const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    if (rc != 0 || found == nullptr) {
      *error = where + ": cannot resolve: " + gai_strerror(rc);
      return false;
    }
    // Each address in turn (a name may give ::1 before 127.0.0.1).
    for (const addrinfo* a = found; a != nullptr && !fd_.open(); a = a->ai_next) {
      fd_.Reset(ConnectOne(a->ai_addr, a->ai_addrlen, a->ai_family, deadline, error));
    }
  }
  if (!fd_.open()) {
    *error = where + ": " + *error;
    return false;
  }
  return true;
}

bool ScannerConnection::SendAll(std::string_view bytes, Deadline deadline, std::string* error) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Wait(POLLOUT, deadline, error)) {
        *error = "sending " + *error;
        return false;
      }
      continue;
    }
    *error = std::string("send: ") + std::strerror(n < 0 ? errno : EPIPE);
    return false;
  }
  return true;
}

bool ScannerConnection::WaitReadable(Deadline deadline, std::string* error) {
  if (!Wait(POLLIN, deadline, error)) {
    *error = "waiting for the reply " + *error;
    return false;
  }
  return true;
}

int64_t ScannerConnection::Receive(char* buffer, size_t size, Deadline deadline,
                                   std::string* error) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
    if (n >= 0) {
      return n;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!Wait(POLLIN, deadline, error)) {
        *error = "waiting for the reply " + *error;
        return -1;
      }
      continue;
    }
    *error = std::string("recv: ") + std::strerror(errno);
    return -1;
  }
}

ScannerConnection::SendResult ScannerConnection::SendUnlessAnswered(std::string_view bytes,
                                                                    Deadline deadline,
                                                                    std::string* error) {
  return SendUntilAnswered(&bytes, deadline, error);
}

ScannerConnection::SendResult ScannerConnection::SendUntilAnswered(std::string_view* pending,
                                                                   Deadline deadline,
                                                                   std::string* error) {
  std::string_view& bytes = *pending;
  while (!bytes.empty()) {
    // Asked before every write, not only when the buffers are full: a
    // daemon that answers while the request still fits in them is seen too.
    const int ms = MillisecondsLeft(deadline);
    if (ms == 0) {
      *error = "sending timed out";
      return SendResult::kFailed;
    }
    pollfd pfd{fd_.get(), POLLIN | POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      *error = std::string("poll: ") + std::strerror(errno);
      return SendResult::kFailed;
    }
    if (ready == 0) {
      continue;  // the deadline check above ends it
    }
    if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      return SendResult::kPeerFirst;
    }
    if ((pfd.revents & POLLOUT) == 0) {
      continue;
    }
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    const int why = n < 0 ? errno : EPIPE;
    *error = std::string("send: ") + std::strerror(why);
    return why == EPIPE || why == ECONNRESET ? SendResult::kPeerFirst : SendResult::kFailed;
  }
  return SendResult::kSent;
}

int64_t ScannerConnection::Unconsumed() const {
  int queued = 0;
  if (!fd_.open() || ::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0 || queued < 0) {
    return 0;
  }
  return queued;
}

int ScannerConnection::TakeError() {
  int soError = 0;
  socklen_t soLength = sizeof(soError);
  if (!fd_.open() || ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0) {
    return EBADF;
  }
  return soError;
}

bool ScannerConnection::Quiet() const {
  if (!fd_.open()) {
    return false;
  }
  pollfd pfd{fd_.get(), POLLIN | POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&pfd, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

void ScannerConnection::SendNow(std::string_view bytes) {
  if (fd_.open()) {
    ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void ScannerConnection::ShutdownWrite() {
  if (fd_.open()) {
    ::shutdown(fd_.get(), SHUT_WR);
  }
}

}  // namespace checker
