// Where a scanner daemon listens: "unix:PATH" (a unix socket) or
// "tcp:HOST:PORT" (HOST a name, an IPv4 address or a bracketed IPv6 one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace checker {

struct ScannerAddress {
  enum class Kind { kUnix, kTcp };

  // False with a one-line reason in *error for anything else; `option`
  // names the option in that reason.
  static bool Parse(std::string_view option, std::string_view text, ScannerAddress* out,
                    std::string* error);

  // As given: "unix:/run/clamd.ctl", "tcp:127.0.0.1:3310".
  std::string Describe() const;

  Kind kind = Kind::kUnix;
  std::string path;  // kUnix
  std::string host;  // kTcp, without brackets
  uint16_t port = 0;
};

}  // namespace checker
