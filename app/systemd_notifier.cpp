#include "app/systemd_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "framework/scoped_fd.h"

namespace app {

SystemdNotifier SystemdNotifier::FromEnvironment() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  std::string address = value != nullptr ? value : "";
  // The value is copied first, since the pointer from getenv may not survive this call.
  unsetenv("NOTIFY_SOCKET");
  return SystemdNotifier(std::move(address));
}

std::string SystemdNotifier::ReloadingState() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 12 s and 345678901 ns give 12345678 microseconds.
  const unsigned long long micros = static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                                    static_cast<unsigned long long>(now.tv_nsec) / 1000ull;
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros);
}

bool SystemdNotifier::Notify(const std::string& state, std::string* error) const {
  if (address_.empty()) {
    return true;
  }
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  const bool abstract = address_.front() == '@';
  if (address_.front() != '/' && !abstract) {
    *error = "NOTIFY_SOCKET is neither a path nor an abstract name";
    return false;
  }
  if (address_.size() > sizeof target.sun_path - (abstract ? 0 : 1)) {
    *error = "NOTIFY_SOCKET is too long";
    return false;
  }
  std::memcpy(target.sun_path, address_.data(), address_.size());
  if (abstract) {
    target.sun_path[0] = '\0';
  }
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                  address_.size() + (abstract ? 0 : 1));
  const framework::ScopedFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.open()) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  // Never waits: a manager that does not read its socket (one that has
  // gone, a test harness) must not stop the thread that serves signals.
  ssize_t sent = -1;
  do {
    sent = sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&target), length);
  } while (sent < 0 && errno == EINTR);
  const int code = errno;
  if (sent < 0 || static_cast<size_t>(sent) != state.size()) {
    *error = "cannot notify " + address_ + ": " + std::strerror(code);
    return false;
  }
  return true;
}

}  // namespace app
