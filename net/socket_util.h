// Small POSIX socket helpers for the TCP front end: addresses, listening,
// connecting with a time-out. Every function reports failure with a host
// error code and a one-line reason; none throws.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

#include "host/host_types.h"

namespace net {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // "127.0.0.1:1110" or "[::1]:1110".
  std::string ToString() const;
  uint16_t Port() const;
  bool IsLoopback() const;
};

// Cuts "HOST:PORT" ("[V6ADDR]:PORT") into its two parts, unchecked.
HostError SplitHostPort(const std::string& text, std::string* host, std::string* port,
                        std::string* error);

// Parses "HOST:PORT" ("[V6ADDR]:PORT" for IPv6); HOST may be a name, which
// is resolved. Port 0 is accepted only with `allowPortZero`.
HostError ResolveAddress(const std::string& text, bool allowPortZero, SocketAddress* out,
                         std::string* error);

// The local and remote address of a connected socket.
HostError LocalAddressOf(int fd, SocketAddress* out);
HostError PeerAddressOf(int fd, SocketAddress* out);

// A listening socket (close-on-exec, SO_REUSEADDR, backlog SOMAXCONN) bound
// to `address`; -1 and a reason ("address already in use", ...) on failure.
int ListenOn(const SocketAddress& address, std::string* error);

// A connected, blocking socket, or -1 and a reason. Gives up after
// `timeoutMs`, or as soon as `cancelFd` (when not -1) becomes readable.
// `beforeConnect` (when set) gets the new socket before it connects; false
// (with a reason) gives up.
using BeforeConnect = std::function<bool(int fd, std::string* error)>;
int ConnectTo(const SocketAddress& address, uint32_t timeoutMs, int cancelFd, std::string* error,
              const BeforeConnect& beforeConnect = {});

// What AcceptUnlessStopped got.
struct AcceptResult {
  int fd = -1;           // the accepted socket (close-on-exec), or -1
  bool stopped = false;  // the stop descriptor became readable, or waiting failed
  int error = 0;         // errno of a failed accept, or of the failed wait
};

// Waits for a client on `listenFd` until `stopFd` becomes readable. A failed
// accept (fd -1, not stopped) may be tried again.
AcceptResult AcceptUnlessStopped(int listenFd, int stopFd);

// Sets TCP_NODELAY and a send time-out on a connected socket.
void TuneConnectedSocket(int fd, uint32_t sendTimeoutMs);

// Writes all of `length` bytes (MSG_NOSIGNAL); false on any failure.
bool SendAll(int fd, const uint8_t* data, size_t length);

}  // namespace net
