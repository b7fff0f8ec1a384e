#include "checker/scanner_address.h"

#include <sys/un.h>

#include "framework/decimal_text.h"

namespace checker {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kTcpPrefix = "tcp:";

}  // namespace

bool ScannerAddress::Parse(std::string_view option, std::string_view text, ScannerAddress* out,
                           std::string* error) {
  const std::string prefix = std::string(option) + ": ";
  ScannerAddress address;
  if (text.substr(0, kUnixPrefix.size()) == kUnixPrefix) {
    address.kind = Kind::kUnix;
    address.path = std::string(text.substr(kUnixPrefix.size()));
    if (address.path.empty()) {
      *error = prefix + "unix: wants the socket's path";
      return false;
    }
    if (address.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      *error = prefix + "the socket path is longer than " +
               std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
      return false;
    }
    if (address.path.find('\0') != std::string::npos) {
      *error = prefix + "the socket path holds a NUL byte";
      return false;
    }
    *out = std::move(address);
    return true;
  }
  if (text.substr(0, kTcpPrefix.size()) == kTcpPrefix) {
    address.kind = Kind::kTcp;
    std::string_view rest = text.substr(kTcpPrefix.size());
    std::string_view host;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
      const size_t close = rest.find(']');
      if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
        *error = prefix + "tcp: wants [IPV6]:PORT";
        return false;
      }
      host = rest.substr(1, close - 1);
      port = rest.substr(close + 2);
    } else {
      const size_t colon = rest.rfind(':');
      if (colon == std::string_view::npos) {
        *error = prefix + "tcp: wants HOST:PORT";
        return false;
      }
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) {
        *error = prefix + "an IPv6 address goes in brackets: tcp:[ADDRESS]:PORT";
        return false;
      }
    }
    if (host.empty()) {
      *error = prefix + "tcp: wants a host before the port";
      return false;
    }
    if (!framework::ParsePort(port, framework::PortZero::kRefused, &address.port)) {
      *error =
          prefix + "the port must be a number from 1 to 65535, not '" + std::string(port) + "'";
      return false;
    }
    address.host = std::string(host);
    *out = std::move(address);
    return true;
  }
  *error = prefix + "wants unix:PATH or tcp:HOST:PORT, not '" + std::string(text) + "'";
  return false;
}

std::string ScannerAddress::Describe() const {
  if (kind == Kind::kUnix) {
    return std::string(kUnixPrefix) + path;
  }
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(kTcpPrefix) + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace checker
