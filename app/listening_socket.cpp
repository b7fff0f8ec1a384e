#include "app/listening_socket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace app {

std::unique_ptr<ListeningSocket> ListeningSocket::Open(const net::SocketAddress& address,
                                                       std::string* error) {
  const int fd = net::ListenOn(address, error);
  if (fd < 0) {
    return nullptr;
  }
  net::SocketAddress bound;
  const uint16_t port =
      HostSucceeded(net::LocalAddressOf(fd, &bound)) ? bound.Port() : address.Port();
  return std::unique_ptr<ListeningSocket>(new ListeningSocket(fd, port));
}

void ListeningSocket::StopListening() {
  // On a listening socket, a shutdown leaves the listening state (its
  // backlog reset) while the descriptor stays, so that no other socket can
  // take its number while a proxy may still name it.
  shutdown(fd_.get(), SHUT_RDWR);
}

ListeningSocket::~ListeningSocket() = default;

}  // namespace app
