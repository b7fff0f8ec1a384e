#include "app/intercept_options.h"

#include <algorithm>

namespace app {
namespace {

bool ParsePort(const std::string& text, uint16_t* out) {
  if (text.empty() || text.size() > 5) {
    return false;
  }
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) {
    return false;
  }
  *out = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool ParsePortList(const std::string& value, std::vector<uint16_t>* out) {
  std::vector<uint16_t> ports;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    uint16_t port = 0;
    if (!ParsePort(value.substr(start, comma == std::string::npos ? comma : comma - start),
                   &port)) {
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

std::string DescribePorts(const std::vector<uint16_t>& ports) {
  if (ports.empty()) {
    return "every port";
  }
  std::string text;
  for (uint16_t port : ports) {
    text += (text.empty() ? "" : ",") + std::to_string(port);
  }
  return text;
}

}  // namespace app
