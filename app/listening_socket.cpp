#include "app/listening_socket.h"

#include <unistd.h>

namespace app {

std::unique_ptr<ListeningSocket> ListeningSocket::Open(const monitor::SocketAddress& address,
                                                       std::string* error) {
  const int fd = monitor::ListenOn(address, error);
  if (fd < 0) {
    return nullptr;
  }
  monitor::SocketAddress bound;
  const uint16_t port =
      HostSucceeded(monitor::LocalAddressOf(fd, &bound)) ? bound.Port() : address.Port();
  return std::unique_ptr<ListeningSocket>(new ListeningSocket(fd, port));
}

ListeningSocket::~ListeningSocket() { close(fd_); }

}  // namespace app
