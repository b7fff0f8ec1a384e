#include "app/listening_socket.h"

#include <sys/socket.h>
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

void ListeningSocket::StopListening() {
  // On a listening socket, a shutdown leaves the listening state (its
  // backlog reset) while the descriptor stays, so that no other socket can
  // take its number while a proxy may still name it.
  shutdown(fd_, SHUT_RDWR);
}

ListeningSocket::~ListeningSocket() { close(fd_); }

}  // namespace app
