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

// "110,2110": ports from 1 to 65535 separated by commas, into *out sorted
// and without repeats. False (*out unchanged) for anything else.
bool ParsePortList(const std::string& value, std::vector<uint16_t>* out);

// "110,2110" (the ports as given, sorted), or "every port".
std::string DescribePorts(const std::vector<uint16_t>& ports);

}  // namespace app
