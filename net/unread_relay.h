// Passes a connection that cannot be read (POP3 over implicit TLS, which
// only the client and the server can decrypt) between its two sockets as it
// comes, byte for byte, unread and unchecked; no protocol handler ever sees
// it. A side that ends its stream has that passed on as a half-close; the
// relay ends when both have, when either fails, when neither side sent
// anything for the idle time-out, or when the stop descriptor becomes
// readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace net {

struct UnreadRelayResult {
  uint64_t fromClient = 0;
  uint64_t fromServer = 0;
  // Why it ended, for the log line.
  std::string end;
};

// On two connected, blocking sockets (owned by the caller, left open).
// `idleTimeout` zero: no limit; `stopFd` -1: none. `idleSetting` names the
// setting behind the idle time-out in `end`.
UnreadRelayResult RelayUnread(int clientFd, int serverFd, std::chrono::milliseconds idleTimeout,
                              const std::string& idleSetting, int stopFd);

}  // namespace net
