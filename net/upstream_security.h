// How the connection to the upstream server is secured: one word shared by
// the settings and the proxy that acts on them.
#pragma once

namespace net {

enum class UpstreamSecurity {
  kPlain,
  kImplicitTls,  // TLS from the first byte
  kStls,         // plain greeting, STLS, then TLS
};

}  // namespace net
