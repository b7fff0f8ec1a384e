// The PROXY protocol options of `pop3guard serve`, for instances behind a
// TCP load balancer: whether every connection begins with a header naming
// the client, and which peers may send one.
#pragma once

#include <string>

#include "monitor/address_ranges.h"

namespace app {

struct ProxyProtocolOptions {
  bool enabled = false;  // --proxy-protocol
  // --proxy-protocol-from (default: loopback only).
  monitor::AddressRanges from = monitor::AddressRanges::Loopback();
  bool fromGiven = false;
};

// True for --proxy-protocol and --proxy-protocol-from.
bool IsProxyProtocolOption(const std::string& option);

// Takes one of them into *out; --proxy-protocol-from takes `value`, which
// the caller then skips (*takesValue says so). False with a one-line reason
// for a list that AddressRanges::Parse refuses.
bool ParseProxyProtocolOption(const std::string& option, const std::string* value,
                              ProxyProtocolOptions* out, bool* takesValue, std::string* error);

// False with a reason when the options contradict each other
// (--proxy-protocol-from without --proxy-protocol).
bool CheckProxyProtocolOptions(const ProxyProtocolOptions& options, std::string* error);

// The part of --help that describes them.
std::string ProxyProtocolUsage();

}  // namespace app
