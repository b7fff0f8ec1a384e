#include "net/original_destination.h"

// netinet/in.h first: the kernel headers then leave out what it defines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
// clang-format off
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
// clang-format on

#include <cerrno>
#include <cstring>

namespace net {
namespace {

bool IsV4Mapped(const SocketAddress& address) {
  if (address.storage.ss_family != AF_INET6) {
    return false;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr);
}

HostError Failed(int code, std::string* error) {
  if (code == ENOENT) {
    *error = "the kernel has no redirection recorded for it (no connection tracking entry)";
    return ERR_NOT_FOUND;
  }
  *error = std::string("cannot read its original destination: ") + std::strerror(code);
  return ERR_NOT_AVAILABLE;
}

}  // namespace

SocketAddress UnmappedAddress(const SocketAddress& address) {
  if (!IsV4Mapped(address)) {
    return address;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  SocketAddress v4;
  auto* out = reinterpret_cast<sockaddr_in*>(&v4.storage);
  out->sin_family = AF_INET;
  out->sin_port = v6->sin6_port;
  std::memcpy(&out->sin_addr, &v6->sin6_addr.s6_addr[12], sizeof out->sin_addr);
  v4.length = sizeof(sockaddr_in);
  return v4;
}

std::string AddressText(const SocketAddress& address) {
  const SocketAddress plain = UnmappedAddress(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (plain.storage.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&plain.storage)->sin_addr, text,
              sizeof text);
  } else if (plain.storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&plain.storage)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

HostError OriginalDestinationOf(int fd, SocketAddress* out, std::string* error) {
  SocketAddress local;
  if (HostFailed(LocalAddressOf(fd, &local))) {
    *error = std::string("cannot read its local address: ") + std::strerror(errno);
    return ERR_NOT_AVAILABLE;
  }
  *out = SocketAddress{};
  if (local.storage.ss_family == AF_INET || IsV4Mapped(local)) {
    // The tracking entry of an IPv4 connection, also on a dual-stack socket.
    sockaddr_in destination{};
    socklen_t length = sizeof destination;
    if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &destination, &length) != 0) {
      return Failed(errno, error);
    }
    std::memcpy(&out->storage, &destination, sizeof destination);
    out->length = sizeof destination;
    return ERR_OK;
  }
  if (local.storage.ss_family == AF_INET6) {
    sockaddr_in6 destination{};
    socklen_t length = sizeof destination;
    if (getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &destination, &length) != 0) {
      return Failed(errno, error);
    }
    std::memcpy(&out->storage, &destination, sizeof destination);
    out->length = sizeof destination;
    return ERR_OK;
  }
  *error = "it is no IPv4 or IPv6 connection";
  return ERR_NOT_AVAILABLE;
}

}  // namespace net
