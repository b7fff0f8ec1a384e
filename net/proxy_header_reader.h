// Reads the PROXY protocol header at the start of an accepted connection,
// before anything else reads from it.
#pragma once

#include <cstdint>
#include <string>

#include "net/proxy_header.h"

namespace net {

// Takes exactly the header's bytes off the connected socket `fd` (it peeks,
// then reads what the header took), so whatever follows stays in the socket
// for the next reader: POP3 commands, or a TLS handshake. Gives up after
// `timeoutMs` or as soon as `cancelFd` (when not -1) becomes readable.
// True with *header filled; false with a one-line reason in *error: no
// header within the time-out, the peer closed or the socket failed first,
// or the bytes are no valid header (ProxyHeaderParser's reason).
bool ReadProxyHeader(int fd, uint32_t timeoutMs, int cancelFd, ProxyHeader* header,
                     std::string* error);

}  // namespace net
