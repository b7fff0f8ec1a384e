// The bounds of `pop3guard serve`: how long it waits for the server, for
// any traffic and for stopping, how large one message and all temporary
// data may grow, where spilled data goes and how many sessions it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace app {

struct BoundsOptions {
  std::chrono::milliseconds serverReplyTimeout{60 * 1000};
  std::chrono::milliseconds idleTimeout{600 * 1000};
  std::chrono::milliseconds stopTimeout{30 * 1000};
  uint64_t maxMessageSize = uint64_t{256} << 20;
  uint64_t maxTempSpace = uint64_t{4} << 30;
  // Empty: $TMPDIR or /tmp.
  std::string tempDir;
  uint32_t maxSessions = 1000;
  // Event loops the established sessions of each route are spread over
  // (0: one per processor core).
  uint32_t eventLoops = 0;
  // Connecting to the upstream server (STLS negotiation included).
  std::chrono::milliseconds connectTimeout{10 * 1000};
  // A TLS handshake, with a client or with the server.
  std::chrono::milliseconds handshakeTimeout{10 * 1000};
  // Reading the PROXY protocol header a balancer sends first.
  std::chrono::milliseconds proxyHeaderTimeout{10 * 1000};
  // The metrics endpoint: connections at once, and the time one may take
  // from its acceptance to the end of its answer.
  uint32_t metricsMaxConnections = 16;
  std::chrono::milliseconds metricsTimeout{10 * 1000};
};

// "60", "60s", "1500ms": a time of at least 1 ms and at most a day.
bool ParseDuration(const std::string& text, std::chrono::milliseconds* out);
// "300", "64K", "256M", "4G" (binary multiples, either case).
bool ParseByteSize(const std::string& text, uint64_t* out);

// The "bounds: ..." log line of the bounds in force. `configured` are the
// settings read last (after a reload): a bound that keeps its running value
// until the next start (the time-outs the monitor was built with, the
// sizes, the temporary folder) and differs there is shown as
// "largest message 1 MiB (2 MiB after a restart)".
std::string DescribeBounds(const BoundsOptions& running, const BoundsOptions& configured);

}  // namespace app
