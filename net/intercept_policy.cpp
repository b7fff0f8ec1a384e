#include "net/intercept_policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/original_destination.h"

namespace net {
namespace {

// Told to a client that connected to the listener without being redirected.
constexpr char kNotRedirectedReply[] =
    "-ERR pop3guard takes only connections the firewall redirected to it\r\n";
// Told to a client whose original destination cannot be found.
constexpr char kNoDestinationReply[] =
    "-ERR pop3guard cannot tell where this connection was going\r\n";

bool SameIp(const SocketAddress& a, const SocketAddress& b) {
  if (a.storage.ss_family != b.storage.ss_family) {
    return false;
  }
  if (a.storage.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b.storage)->sin_addr.s_addr;
  }
  if (a.storage.ss_family == AF_INET6) {
    return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr,
                              &reinterpret_cast<const sockaddr_in6*>(&b.storage)->sin6_addr);
  }
  return false;
}

bool IsWildcard(const SocketAddress& address) {
  if (address.storage.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr ==
           htonl(INADDR_ANY);
  }
  if (address.storage.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(
        &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr);
  }
  return false;
}

SocketAddress FromSockaddr(const sockaddr* address) {
  SocketAddress out;
  const socklen_t length =
      address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  std::memcpy(&out.storage, address, length);
  out.length = length;
  return out;
}

}  // namespace

InterceptPolicy::OutgoingPort::OutgoingPort(InterceptPolicy* owner, int family, uint16_t port)
    : owner_(owner), family_(family), port_(port) {}

InterceptPolicy::OutgoingPort::~OutgoingPort() { owner_->Release(family_, port_); }

InterceptPolicy::InterceptPolicy(InterceptOptions options, Lookup lookup, IsLocal isLocal)
    : options_(std::move(options)),
      lookup_(lookup ? std::move(lookup) : Lookup(OriginalDestinationOf)),
      isLocal_(isLocal ? std::move(isLocal) : IsLocal(IsLocalAddress)) {}

bool InterceptPolicy::IsLocalAddress(const SocketAddress& given) {
  const SocketAddress address = UnmappedAddress(given);
  if (address.IsLoopback()) {
    return true;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return false;
  }
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    const sockaddr* const own = entry->ifa_addr;
    if (own != nullptr && (own->sa_family == AF_INET || own->sa_family == AF_INET6)) {
      found = SameIp(FromSockaddr(own), address);
    }
  }
  freeifaddrs(list);
  return found;
}

InterceptRoute InterceptPolicy::Route(int clientFd, const SocketAddress& peer,
                                      const SocketAddress& listen) const {
  SocketAddress destination;
  std::string error;
  if (HostFailed(lookup_(clientFd, &destination, &error))) {
    InterceptRoute route;
    route.reason = "cannot find where it was going: " + error;
    route.reply = kNoDestinationReply;
    return route;
  }
  return Decide(destination, peer, listen);
}

InterceptRoute InterceptPolicy::Decide(const SocketAddress& givenDestination,
                                       const SocketAddress& givenPeer,
                                       const SocketAddress& givenListen) const {
  InterceptRoute route;
  route.destination = UnmappedAddress(givenDestination);
  const SocketAddress peer = UnmappedAddress(givenPeer);
  const SocketAddress listen = UnmappedAddress(givenListen);
  const uint16_t port = route.destination.Port();
  const std::string named = "original destination " + route.destination.ToString();

  if (IsOwnConnection(peer)) {
    route.reason = "it is pop3guard's own connection to " + route.destination.ToString() +
                   ", redirected back to it (a loop: the firewall rule must not catch "
                   "pop3guard's own connections)";
    return route;
  }
  if (port == listen.Port() &&
      (SameIp(route.destination, listen) || (IsWildcard(listen) && isLocal_(route.destination)))) {
    route.reason = "its " + named + " is pop3guard's own listener (a loop)";
    route.reply = kNotRedirectedReply;
    return route;
  }
  if (!options_.ports.empty() &&
      std::find(options_.ports.begin(), options_.ports.end(), port) == options_.ports.end()) {
    route.reason = "its " + named + ": port " + std::to_string(port) + " is not served" +
                   (options_.portsSetting.empty() ? "" : " (" + options_.portsSetting + ")");
    return route;
  }
  if (port == options_.implicitTlsPort) {
    if (options_.tlsPorts == TlsPortsPolicy::kRelay) {
      route.kind = InterceptRoute::Kind::kRelayUnread;
      return route;
    }
    route.reason =
        "its " + named + " is POP3 over implicit TLS, which pop3guard cannot read" +
        (options_.tlsPortsSetting.empty() ? "" : " (" + options_.tlsPortsSetting + " refuse)");
    return route;
  }
  route.kind = InterceptRoute::Kind::kSession;
  return route;
}

std::unique_ptr<InterceptPolicy::OutgoingPort> InterceptPolicy::BindOutgoing(int fd,
                                                                             std::string* error) {
  SocketAddress any;
  if (LocalAddressOf(fd, &any) != ERR_OK) {
    *error = std::string("cannot read the socket's address: ") + std::strerror(errno);
    return nullptr;
  }
  const int family = any.storage.ss_family;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&any.storage);
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = 0;
    any.length = sizeof(sockaddr_in);
  } else if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&any.storage);
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = 0;
    any.length = sizeof(sockaddr_in6);
  } else {
    *error = "the socket is no IPv4 or IPv6 socket";
    return nullptr;
  }
  SocketAddress bound;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any.storage), any.length) != 0 ||
      LocalAddressOf(fd, &bound) != ERR_OK) {
    *error = std::string("cannot bind a source port: ") + std::strerror(errno);
    return nullptr;
  }
  const uint16_t port = bound.Port();
  std::unique_ptr<OutgoingPort> held(new OutgoingPort(this, family, port));
  std::lock_guard<std::mutex> lock(portsMutex_);
  outgoingPorts_.emplace(family, port);
  return held;
}

bool InterceptPolicy::IsOwnConnection(const SocketAddress& peer) const {
  {
    std::lock_guard<std::mutex> lock(portsMutex_);
    const int family = peer.storage.ss_family;
    if (outgoingPorts_.count({family, peer.Port()}) == 0) {
      return false;
    }
  }
  return isLocal_(peer);
}

void InterceptPolicy::Release(int family, uint16_t port) {
  std::lock_guard<std::mutex> lock(portsMutex_);
  const auto found = outgoingPorts_.find({family, port});
  if (found != outgoingPorts_.end()) {
    outgoingPorts_.erase(found);
  }
}

}  // namespace net
