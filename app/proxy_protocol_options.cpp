#include "app/proxy_protocol_options.h"

#include "net/tcp_proxy.h"

namespace app {

bool ParseProxyProtocolFrom(const std::string& shown, const std::string& value,
                            ProxyProtocolOptions* out, std::string* error) {
  std::string reason;
  if (!net::AddressRanges::Parse(value, &out->from, &reason)) {
    *error = shown + " wants CIDR[,CIDR...] (such as 10.0.0.0/8,2001:db8::/32): " + reason;
    return false;
  }
  out->fromGiven = true;
  return true;
}

std::string ProxyProtocolUsage() {
  return R"(Behind a load balancer (serve only):
  --proxy-protocol        every connection must begin with a PROXY protocol
                          header, version 1 (text) or 2 (binary), as a balancer
                          sends it (HAProxy: send-proxy or send-proxy-v2). It
                          is read before anything else, TLS included, within
                          --proxy-header-timeout (a peer that sends nothing is
                          closed after that); a connection without a valid
                          header is closed
                          and logged. The client's address and port from the
                          header stand for the balancer's in every log line;
                          a header that names nobody (v2 LOCAL, as in a
                          balancer's health check, or v1 UNKNOWN) leaves the
                          connection's own. The client's process is looked up
                          only for a client on this machine behind a balancer
                          on this machine. Without this option no header is
                          looked for: one a client sends is a POP3 command
                          like any other. A route setting: in the
                          configuration file each route's listener takes
                          headers (proxy-protocol = yes) or not on its own.
  --proxy-protocol-from CIDR[,CIDR...]
                          the peers whose headers are taken (default: loopback
                          only, 127.0.0.0/8,::1/128); a connection from any
                          other peer is closed at once, so nobody can claim an
                          address through pop3guard. Needs --proxy-protocol
                          (in the file: a route's own proxy-protocol-from
                          needs its proxy-protocol; one in the global part is
                          the default of the routes that take headers).

)";
}

}  // namespace app
