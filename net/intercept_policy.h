// Where the intercepting front end sends each connection the firewall
// redirected to its listener: to the connection's original destination as
// a monitored session, through untouched (implicit TLS, which cannot be
// read, when so configured), or nowhere.
//
// Refused, in this order:
//   - a connection that is one of pop3guard's own connections to a server,
//     redirected back to it (a firewall rule that also catches pop3guard's
//     own traffic): its source is a local address and a port that an
//     outgoing connection of this policy holds (see BindOutgoing);
//   - an original destination that is the listener itself: the listener's
//     address and port, or, for a listener on the wildcard address, any
//     local address with the listener's port (a client that connected to the
//     listener without being redirected looks like this too);
//   - an original destination port outside InterceptOptions::ports;
//   - the implicit-TLS port (InterceptOptions::implicitTlsPort, 995) unless
//     InterceptOptions::tlsPorts relays it.
//
// Thread-safe: every connection's thread asks it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/host_types.h"
#include "net/socket_util.h"

namespace net {

// What becomes of a connection to the implicit-TLS port.
enum class TlsPortsPolicy {
  kRefuse,  // closed
  kRelay,   // passed through untouched, unread and unchecked
};

struct InterceptOptions {
  // Original destination ports served; empty: every port.
  std::vector<uint16_t> ports;
  TlsPortsPolicy tlsPorts = TlsPortsPolicy::kRefuse;
  // The port of POP3 over implicit TLS.
  uint16_t implicitTlsPort = 995;
  // Names of the settings behind the two above, for the log lines.
  std::string portsSetting;
  std::string tlsPortsSetting;
};

struct InterceptRoute {
  enum class Kind {
    kSession,      // a monitored session with `destination`
    kRelayUnread,  // bytes passed between the sides untouched
    kRefuse,       // closed; `reason` says why
  };
  Kind kind = Kind::kRefuse;
  SocketAddress destination;  // never v4-mapped
  // Why the connection is refused (for the log line).
  std::string reason;
  // The client is told `reply` before it is closed (empty: closed without a
  // word, where it may not speak POP3 at all).
  std::string reply;
};

class InterceptPolicy {
 public:
  // Finds an accepted socket's original destination (OriginalDestinationOf).
  using Lookup = std::function<HostError(int fd, SocketAddress* out, std::string* error)>;
  // Whether an address (never v4-mapped) is one of this host's own.
  using IsLocal = std::function<bool(const SocketAddress& address)>;

  // An outgoing connection's source port, held while the connection lives:
  // a redirected connection from it is refused as a loop. Made by
  // BindOutgoing; the policy must outlive it.
  class OutgoingPort {
   public:
    ~OutgoingPort();
    OutgoingPort(const OutgoingPort&) = delete;
    OutgoingPort& operator=(const OutgoingPort&) = delete;

   private:
    friend class InterceptPolicy;
    OutgoingPort(InterceptPolicy* owner, int family, uint16_t port);
    InterceptPolicy* const owner_;
    const int family_;
    const uint16_t port_;
  };

  // `lookup` and `isLocal` default to the kernel's records (tests pass their
  // own).
  explicit InterceptPolicy(InterceptOptions options, Lookup lookup = {}, IsLocal isLocal = {});
  InterceptPolicy(const InterceptPolicy&) = delete;
  InterceptPolicy& operator=(const InterceptPolicy&) = delete;

  const InterceptOptions& Options() const { return options_; }

  // The route of the connection accepted as `clientFd` from `peer` on a
  // listener bound to `listen`.
  InterceptRoute Route(int clientFd, const SocketAddress& peer, const SocketAddress& listen) const;
  // The same for a known original destination.
  InterceptRoute Decide(const SocketAddress& destination, const SocketAddress& peer,
                        const SocketAddress& listen) const;

  // Binds the unconnected socket `fd` (of the destination's family) to an
  // ephemeral port before it connects, and holds that port for as long as
  // the answer lives. Binding first closes the window in which the
  // connection could come back to the listener before its port is known.
  // Null and a one-line reason when the socket cannot be bound.
  std::unique_ptr<OutgoingPort> BindOutgoing(int fd, std::string* error);

  // Whether `address` is one of this host's (an interface address, or any
  // loopback address); v4-mapped addresses count as their IPv4 address.
  static bool IsLocalAddress(const SocketAddress& address);

 private:
  bool IsOwnConnection(const SocketAddress& peer) const;
  void Release(int family, uint16_t port);

  const InterceptOptions options_;
  const Lookup lookup_;
  const IsLocal isLocal_;
  mutable std::mutex portsMutex_;
  std::multiset<std::pair<int, uint16_t>> outgoingPorts_;  // guarded by portsMutex_
};

}  // namespace net
