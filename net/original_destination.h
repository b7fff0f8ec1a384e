// Where a connection that the firewall redirected to this host was going:
// the destination before the kernel's NAT rewrote it (nftables "redirect" or
// "dnat", iptables REDIRECT or DNAT), from its connection tracking entry.
// IPv4 connections (also those accepted on a dual-stack IPv6 socket, whose
// peer is a v4-mapped address) answer SO_ORIGINAL_DST, IPv6 connections
// IP6T_SO_ORIGINAL_DST.
//
// A connection that was not redirected answers its own local address (the
// tracking entry was never rewritten), so a client that connected to the
// listener directly looks like a loop, which the intercept policy refuses.
#pragma once

#include <string>

#include "host/host_types.h"
#include "net/socket_util.h"

namespace net {

// The original destination of the accepted TCP socket `fd`, as an AF_INET
// address for IPv4 (never v4-mapped) or an AF_INET6 address. ERR_NOT_FOUND
// and a one-line reason when the kernel has no such record (no connection
// tracking for it), ERR_NOT_AVAILABLE for any other failure.
HostError OriginalDestinationOf(int fd, SocketAddress* out, std::string* error);

// The same address with a v4-mapped IPv6 address turned into AF_INET; any
// other address as it is.
SocketAddress UnmappedAddress(const SocketAddress& address);

// The address without its port, as text ("192.0.2.7", "2001:db8::7"): what a
// server's certificate is checked against.
std::string AddressText(const SocketAddress& address);

}  // namespace net
