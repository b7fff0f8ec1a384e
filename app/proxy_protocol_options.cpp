#include "app/proxy_protocol_options.h"

#include "net/tcp_proxy.h"

namespace app {

// shown lets the command line and the configuration file share this parser while each error names
// the setting as it was written there.
bool ParseProxyProtocolFrom(const std::string& shown, const std::string& value,
                            ProxyProtocolOptions* out, std::string* error) {
  std::string reason;
  if (!net::AddressRanges::Parse(value, &out->from, &reason)) {
    *error = shown + " wants CIDR[,CIDR...] (such as 10.0.0.0/8,2001:db8::/32): " + reason;
    return false;
  }
  // Set only after the list was accepted. from holds the loopback ranges by default, so its
  // content cannot tell whether the user gave a list; this flag can.
  out->fromGiven = true;
  return true;
}

}  // namespace app
