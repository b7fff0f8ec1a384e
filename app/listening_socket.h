// A bound, listening TCP socket that pop3guard holds for one route's
// address, so that the proxies serving the route one after the other (a
// reload makes a new one) accept on the same socket: clients waiting in
// its backlog are never refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/scoped_fd.h"
#include "net/socket_util.h"

namespace app {

class ListeningSocket {
 public:
  // Binds and listens; null and a one-line reason ("cannot listen on
  // 127.0.0.1:1110: address already in use") on failure.
  static std::unique_ptr<ListeningSocket> Open(const net::SocketAddress& address,
                                               std::string* error);
  // Closes the socket. REQUIRES: no proxy accepts on it any more.
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  // Stops listening for good: clients waiting in the backlog and every
  // later one are refused (a balancer then takes another instance at
  // once). The descriptor stays open until the destructor.
  // REQUIRES: no proxy accepts on it any more.
  void StopListening();

  int Fd() const { return fd_.get(); }
  // The port it is bound to (the one chosen, for port 0).
  uint16_t Port() const { return port_; }

 private:
  ListeningSocket(int fd, uint16_t port) : fd_(fd), port_(port) {}

  const framework::ScopedFd fd_;
  const uint16_t port_;
};

}  // namespace app
