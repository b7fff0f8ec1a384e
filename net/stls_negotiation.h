// The plain start of an upstream connection that is secured with STLS:
// read the server's greeting, send "STLS", require "+OK". The TLS handshake
// follows on the same socket; the greeting is what the client then gets.
#pragma once

#include <cstdint>
#include <string>

namespace net {

// On a connected, blocking socket. Gives up after `timeoutMs` in all, or
// once `cancelFd` (when not -1) is readable. The server must send nothing
// beyond its greeting before STLS, and nothing beyond its "+OK" answer
// before the handshake: bytes it sent in plain cannot be told from bytes
// an attacker slipped in, so either ends the connection. False and a
// one-line reason; *greeting holds the greeting line with its line end.
bool NegotiateStls(int fd, uint32_t timeoutMs, int cancelFd, std::string* greeting,
                   std::string* error);

}  // namespace net
