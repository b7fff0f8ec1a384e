// The PROXY protocol settings of a `pop3guard serve` route, for instances
// behind a TCP load balancer: whether every connection of the route's
// listener begins with a header naming the client, and which peers may
// send one. On the command line --proxy-protocol and --proxy-protocol-from,
// in the configuration file the route keys proxy-protocol and
// proxy-protocol-from (app/settings.h).
#pragma once

#include <string>

#include "net/address_ranges.h"

namespace app {

struct ProxyProtocolOptions {
  bool enabled = false;  // proxy-protocol
  // proxy-protocol-from (default: loopback only).
  net::AddressRanges from = net::AddressRanges::Loopback();
  // proxy-protocol-from was given for this route itself (a default of the
  // file's global part is not), so that it needs proxy-protocol.
  bool fromGiven = false;
};

// Takes the value of proxy-protocol-from into *out. False with a one-line
// reason that begins with `shown` (the setting as the user named it) for a
// list that AddressRanges::Parse refuses.
bool ParseProxyProtocolFrom(const std::string& shown, const std::string& value,
                            ProxyProtocolOptions* out, std::string* error);

}  // namespace app
