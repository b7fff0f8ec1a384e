// The options of `pop3guard intercept`: which original destination ports it
// serves, what becomes of a connection that is not POP3, and of implicit TLS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/intercept_policy.h"

namespace app {

// What becomes of a redirected connection the protocol handler does not
// recognise as POP3.
enum class Unrecognised {
  kClose,  // refused unless the server speaks first with a status line
  kRelay,  // relayed byte for byte until the handler's detection claims it
};

struct InterceptSettings {
  // Original destination ports served; empty: every port redirected.
  std::vector<uint16_t> ports;
  Unrecognised unrecognised = Unrecognised::kClose;
  net::TlsPortsPolicy tlsPorts = net::TlsPortsPolicy::kRefuse;
};

// True for the options parsed by ParseInterceptOption (each takes a value).
bool IsInterceptOption(const std::string& option);

// Takes the value of one intercept option into *out. False with a one-line
// reason for a value not understood.
bool ParseInterceptOption(const std::string& option, const std::string& value,
                          InterceptSettings* out, std::string* error);

// "110,2110" (the ports as given, sorted), or "every port".
std::string DescribePorts(const std::vector<uint16_t>& ports);

// The part of --help that describes these options.
std::string InterceptUsage();

}  // namespace app
