#include "app/proxy_protocol_options.h"

#include "monitor/tcp_proxy.h"

namespace app {

bool IsProxyProtocolOption(const std::string& option) {
  return option == "--proxy-protocol" || option == "--proxy-protocol-from";
}

bool ParseProxyProtocolOption(const std::string& option, const std::string* value,
                              ProxyProtocolOptions* out, bool* takesValue, std::string* error) {
  *takesValue = option == "--proxy-protocol-from";
  if (!*takesValue) {
    out->enabled = true;
    return true;
  }
  if (value == nullptr) {
    *error = option + " needs a value";
    return false;
  }
  std::string reason;
  if (!monitor::AddressRanges::Parse(*value, &out->from, &reason)) {
    *error = option + " wants CIDR[,CIDR...] (such as 10.0.0.0/8,2001:db8::/32): " + reason;
    return false;
  }
  out->fromGiven = true;
  return true;
}

bool CheckProxyProtocolOptions(const ProxyProtocolOptions& options, std::string* error) {
  if (options.fromGiven && !options.enabled) {
    *error = "--proxy-protocol-from needs --proxy-protocol";
    return false;
  }
  return true;
}

std::string ProxyProtocolUsage() {
  return R"(Behind a load balancer (serve only):
  --proxy-protocol        every connection must begin with a PROXY protocol
                          header, version 1 (text) or 2 (binary), as a balancer
                          sends it (HAProxy: send-proxy or send-proxy-v2). It
                          is read before anything else, TLS included, within
                          )" +
         std::to_string(monitor::ProxyOptions{}.connectTimeoutMs / 1000) +
         R"( s (a peer that sends nothing is closed after
                          that); a connection without a valid header is closed
                          and logged. The client's address and port from the
                          header stand for the balancer's in every log line;
                          a header that names nobody (v2 LOCAL, as in a
                          balancer's health check, or v1 UNKNOWN) leaves the
                          connection's own. The client's process is looked up
                          only for a client on this machine behind a balancer
                          on this machine. Without this option no header is
                          looked for: one a client sends is a POP3 command
                          like any other.
  --proxy-protocol-from CIDR[,CIDR...]
                          the peers whose headers are taken (default: loopback
                          only, 127.0.0.0/8,::1/128); a connection from any
                          other peer is closed at once, so nobody can claim an
                          address through pop3guard. Needs --proxy-protocol.

)";
}

}  // namespace app
