#include "app/intercept_options.h"

#include <algorithm>

#include "framework/decimal_text.h"

namespace app {

bool ParsePortList(const std::string& value, std::vector<uint16_t>* out) {
  std::vector<uint16_t> ports;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    uint16_t port = 0;
    if (!framework::ParsePort(
            value.substr(start, comma == std::string::npos ? comma : comma - start),
            framework::PortZero::kRefused, &port)) {
      return false;
    }
    ports.push_back(port);
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  *out = std::move(ports);
  return true;
}

// An empty list is no restriction, not "no ports", so it needs words of its own.
std::string DescribePorts(const std::vector<uint16_t>& ports) {
  if (ports.empty()) {
    return "every port";
  }
  std::string text;
  for (uint16_t port : ports) {
    // The comma goes before each port but the first, as text is empty only then.
    text += (text.empty() ? "" : ",") + std::to_string(port);
  }
  return text;
}

}  // namespace app
