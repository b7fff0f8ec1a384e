// Where the intercepting front end sends a redirected connection: loops,
// ports, implicit TLS, pop3guard's own connections, and the kernel's
// records of the original destination.
#include "net/intercept_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/original_destination.h"
#include "tests/net/test_sockets.h"

namespace monitor_test {
namespace {

using net::InterceptOptions;
using net::InterceptPolicy;
using net::InterceptRoute;
using net::SocketAddress;
using Kind = InterceptRoute::Kind;

// Checks which route the policy chooses for a redirected connection, given where it was going, who
// opened it and where it was accepted. Most tests call Decide with a ready destination; one goes
// through Route, which first asks a lookup for it. Which addresses belong to the host is answered
// by a function of the test's, so the routes do not depend on the machine's interfaces. Later
// tests use real sockets and interfaces: for the ports of outgoing connections, for the check of
// local addresses and for the kernel's record of a destination.
SocketAddress Address(const std::string& text) {
  SocketAddress address;
  std::string error;
  EXPECT_EQ(net::ResolveAddress(text, true, &address, &error), ERR_OK) << error;
  return address;
}

// The host of these tests owns 10.0.0.1, fd00::1 and the loopback addresses.
bool TestHostOwns(const SocketAddress& given) {
  const SocketAddress address = net::UnmappedAddress(given);
  static const std::set<std::string> own = {"10.0.0.1", "fd00::1"};
  return address.IsLoopback() || own.count(net::AddressText(address)) != 0;
}

InterceptOptions Ports(std::vector<uint16_t> ports,
                       net::TlsPortsPolicy tls = net::TlsPortsPolicy::kRefuse) {
  // An empty port list serves every port, as the cases with Ports({}) rely on. The two setting
  // names are given because the reasons for a refusal quote them.
  InterceptOptions options;
  options.ports = std::move(ports);
  options.tlsPorts = tls;
  options.portsSetting = "--ports";
  options.tlsPortsSetting = "--tls-ports";
  return options;
}

TEST(InterceptPolicyTest, RoutesByOriginalDestination) {
  const auto relay = net::TlsPortsPolicy::kRelay;
  const struct {
    const char* name;
    InterceptOptions options;
    const char* listen;
    const char* destination;
    Kind kind;
    const char* reasonHas;  // "" for a route that is not refused
    bool replies;           // the client is told why
  } cases[] = {
      {"a server elsewhere", Ports({}), "0.0.0.0:1110", "192.0.2.10:110", Kind::kSession, "",
       false},
      {"a server elsewhere, IPv6", Ports({}), "[::]:1110", "[2001:db8::10]:110", Kind::kSession, "",
       false},
      {"another host's port that is the listener's", Ports({}), "0.0.0.0:1110", "192.0.2.10:1110",
       Kind::kSession, "", false},
      {"the listener itself", Ports({}), "10.0.0.1:1110", "10.0.0.1:1110", Kind::kRefuse,
       "is pop3guard's own listener (a loop)", true},
      {"a local address of the wildcard listener", Ports({}), "0.0.0.0:1110", "10.0.0.1:1110",
       Kind::kRefuse, "own listener (a loop)", true},
      {"loopback, wildcard listener", Ports({}), "0.0.0.0:1110", "127.0.0.1:1110", Kind::kRefuse,
       "own listener (a loop)", true},
      {"v4-mapped, dual-stack listener", Ports({}), "[::]:1110", "[::ffff:10.0.0.1]:1110",
       Kind::kRefuse, "own listener (a loop)", true},
      {"IPv6 local address, dual-stack listener", Ports({}), "[::]:1110", "[fd00::1]:1110",
       Kind::kRefuse, "own listener (a loop)", true},
      {"another local address than the listener's own", Ports({}), "127.0.0.1:1110",
       "10.0.0.1:1110", Kind::kSession, "", false},
      {"a served port", Ports({110, 2110}), "0.0.0.0:1110", "192.0.2.10:2110", Kind::kSession, "",
       false},
      {"a port not served", Ports({110}), "0.0.0.0:1110", "192.0.2.10:143", Kind::kRefuse,
       "port 143 is not served (--ports)", false},
      {"implicit TLS, refused", Ports({}), "0.0.0.0:1110", "192.0.2.10:995", Kind::kRefuse,
       "implicit TLS, which pop3guard cannot read (--tls-ports refuse)", false},
      {"implicit TLS, relayed", Ports({}, relay), "0.0.0.0:1110", "192.0.2.10:995",
       Kind::kRelayUnread, "", false},
      {"implicit TLS, relayed but not served", Ports({110}, relay), "0.0.0.0:1110",
       "192.0.2.10:995", Kind::kRefuse, "port 995 is not served", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No lookup is given, since Decide receives the destination directly and only Route would need
    // one.
    InterceptPolicy policy(c.options, {}, TestHostOwns);
    // The arguments are the destination, the client's address and the listener's address, in that
    // order. All three have the same type, so the compiler would not notice a swap.
    const InterceptRoute route =
        policy.Decide(Address(c.destination), Address("192.0.2.99:40000"), Address(c.listen));
    EXPECT_EQ(route.kind, c.kind) << route.reason;
    if (c.kind == Kind::kRefuse) {
      // Only a part of the reason is compared; for the other routes it must be empty.
      EXPECT_NE(route.reason.find(c.reasonHas), std::string::npos) << route.reason;
    } else {
      EXPECT_EQ(route.reason, "");
    }
    EXPECT_EQ(!route.reply.empty(), c.replies) << route.reply;
    if (!route.reply.empty()) {
      // A reply goes to a POP3 client as it stands, so it has to be one complete error line with
      // its line end.
      EXPECT_EQ(route.reply.rfind("-ERR ", 0), 0u);
      EXPECT_EQ(route.reply.substr(route.reply.size() - 2), "\r\n");
    }
  }
}

TEST(InterceptPolicyTest, TheDestinationIsNeverV4Mapped) {
  InterceptPolicy policy(Ports({}), {}, TestHostOwns);
  // This is how a dual-stack listener sees an IPv4 connection: both addresses arrive in mapped
  // IPv6 form.
  const InterceptRoute route =
      policy.Decide(Address("[::ffff:192.0.2.10]:110"), Address("[::ffff:192.0.2.99]:40000"),
                    Address("[::]:1110"));
  ASSERT_EQ(route.kind, Kind::kSession);
  // The family is checked besides the text, because the route has to carry a real IPv4 address and
  // not merely print like one.
  EXPECT_EQ(route.destination.storage.ss_family, AF_INET);
  EXPECT_EQ(route.destination.ToString(), "192.0.2.10:110");
  EXPECT_EQ(net::AddressText(route.destination), "192.0.2.10");
}

TEST(InterceptPolicyTest, AnOwnConnectionRedirectedBackIsALoop) {
  InterceptPolicy policy(Ports({}), {}, TestHostOwns);
  const SocketAddress destination = Address("192.0.2.10:110");
  const SocketAddress listen = Address("0.0.0.0:1110");
  for (const char* family : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(family);
    // One socket of each family, as the port must be recognised whether the connection goes out
    // over IPv4 or IPv6.
    const int fd =
        socket(std::string(family) == "::1" ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::string error;
    // Binds the socket and puts its port on record for as long as the returned object lives. This
    // happens before any connect, so the port is already known if the connection comes straight
    // back.
    std::unique_ptr<InterceptPolicy::OutgoingPort> held = policy.BindOutgoing(fd, &error);
    ASSERT_NE(held, nullptr) << error;
    SocketAddress bound;
    // The port is chosen during the bind, so it has to be read back from the socket before the
    // test can pose as that connection.
    ASSERT_EQ(net::LocalAddressOf(fd, &bound), ERR_OK);
    ASSERT_NE(bound.Port(), 0);
    const std::string port = std::to_string(bound.Port());
    const std::string local =
        std::string(family) == "::1" ? "[::1]:" + port : std::string(family) + ":" + port;

    // From the bound port of a local address: pop3guard's own connection.
    InterceptRoute route = policy.Decide(destination, Address(local), listen);
    EXPECT_EQ(route.kind, Kind::kRefuse);
    EXPECT_NE(route.reason.find("own connection to 192.0.2.10:110"), std::string::npos)
        << route.reason;
    // No reply here, unlike for a loop to the listener itself: the peer would be the program's own
    // outgoing side and not a mail client.
    EXPECT_EQ(route.reply, "");
    if (std::string(family) == "127.0.0.1") {
      // The same through a dual-stack listener.
      route = policy.Decide(destination, Address("[::ffff:127.0.0.1]:" + port), listen);
      EXPECT_EQ(route.kind, Kind::kRefuse);
    }
    // The same port of another host is another host's connection.
    route = policy.Decide(
        destination,
        Address(std::string(family) == "::1" ? "[2001:db8::5]:" + port : "192.0.2.5:" + port),
        listen);
    // With the same port number but a foreign address the route is a normal session, so the port
    // alone does not decide.
    EXPECT_EQ(route.kind, Kind::kSession) << route.reason;
    // Once the connection is gone, its port is anybody's.
    held.reset();
    // The socket is still open at this point. It is the release of the held object that takes the
    // port off the record.
    route = policy.Decide(destination, Address(local), listen);
    EXPECT_EQ(route.kind, Kind::kSession) << route.reason;
    close(fd);
  }
}

TEST(InterceptPolicyTest, RouteAsksTheLookupForTheDestination) {
  const struct {
    const char* name;
    HostError found;
    const char* destination;
    Kind kind;
  } cases[] = {
      {"found", ERR_OK, "192.0.2.10:110", Kind::kSession},
      {"not found", ERR_NOT_FOUND, "", Kind::kRefuse},
      {"failed", ERR_NOT_AVAILABLE, "", Kind::kRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value other than 42, so that a lookup which is never called is noticed below.
    int asked = -2;
    // The lookup fills either the address or the error text, depending on the result it is about
    // to return.
    InterceptPolicy policy(
        Ports({}),
        [&](int fd, SocketAddress* out, std::string* error) {
          asked = fd;
          if (HostSucceeded(c.found)) {
            *out = Address(c.destination);
          } else {
            *error = "no record";
          }
          return c.found;
        },
        TestHostOwns);
    const InterceptRoute route =
        policy.Route(42, Address("192.0.2.99:40000"), Address("0.0.0.0:1110"));
    EXPECT_EQ(asked, 42);
    EXPECT_EQ(route.kind, c.kind);
    if (c.kind == Kind::kRefuse) {
      // Both kinds of failure end in a refusal that carries the lookup's own text. Without a
      // destination there is nowhere to connect to, so the client is told.
      EXPECT_NE(route.reason.find("cannot find where it was going: no record"), std::string::npos)
          << route.reason;
      EXPECT_EQ(route.reply.rfind("-ERR ", 0), 0u);
    } else {
      EXPECT_EQ(route.destination.ToString(), c.destination);
    }
  }
}

TEST(InterceptPolicyTest, LocalAddressesAreThisHostsOwn) {
  const struct {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1:1", true},          {"127.3.2.1:1", true},  {"[::1]:1", true},
      {"[::ffff:127.0.0.1]:1", true}, {"192.0.2.1:1", false},  // TEST-NET-1
      {"[2001:db8::1]:1", false},                              // documentation prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(InterceptPolicy::IsLocalAddress(Address(c.address)), c.local);
  }
  // Every interface address counts.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface may have no address at all, and on Linux the list also holds link-layer
    // entries, which are not IP addresses.
    if (entry->ifa_addr == nullptr ||
        (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
      continue;
    }
    SocketAddress own;
    // The size to copy depends on the family: a sockaddr_in6 is larger than a sockaddr_in, so a
    // fixed size would read too far or cut the address short.
    std::memcpy(&own.storage, entry->ifa_addr,
                entry->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    own.length = entry->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    SCOPED_TRACE(net::AddressText(own));
    EXPECT_TRUE(InterceptPolicy::IsLocalAddress(own));
  }
  freeifaddrs(list);
}

// Without a redirection the kernel either has no record of a connection or
// records it as going where it went: the listener itself, which the policy
// refuses as a loop. Never anything else.
TEST(OriginalDestinationTest, AConnectionThatWasNotRedirectedGoesToTheListenerOrIsUnknown) {
  // The server keeps its side open until the client closes, so the connection still exists while
  // its record is looked up.
  TestUpstream listener([](int fd) { WaitForEnd(fd); });
  const int client = ConnectLoopback(listener.Port());
  ASSERT_GE(client, 0);
  // The client's view of the connection stands in for the accepted one:
  // both have the same tracking entry.
  SocketAddress destination;
  std::string error;
  const HostError found = net::OriginalDestinationOf(client, &destination, &error);
  // Which branch runs depends on whether the kernel of the test machine tracks connections, so
  // both outcomes are accepted.
  if (HostSucceeded(found)) {
    EXPECT_EQ(destination.ToString(), "127.0.0.1:" + std::to_string(listener.Port()));
  } else {
    EXPECT_EQ(found, ERR_NOT_FOUND) << error;
    EXPECT_NE(error.find("no redirection recorded"), std::string::npos) << error;
  }
  close(client);
}

TEST(OriginalDestinationTest, ASocketThatIsNoTcpConnectionHasNone) {
  int pair[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  SocketAddress destination;
  std::string error;
  // This differs from the result for a TCP connection without a record, which is ERR_NOT_FOUND:
  // here the question itself cannot be put to the socket.
  EXPECT_EQ(net::OriginalDestinationOf(pair[0], &destination, &error), ERR_NOT_AVAILABLE);
  EXPECT_FALSE(error.empty());
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
}  // namespace monitor_test
