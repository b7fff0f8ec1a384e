// What one TCP front end counts for whoever reports on it (pop3guard's
// metrics). Several proxies may share one set (the proxies that serve one
// route across configuration reloads). Every field is an atomic written by
// the connection threads and read from any thread; nothing here ever
// blocks a session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace net {

struct ProxyCounters {
  // Which end of a session a TLS failure was with.
  enum class TlsSide { kClient, kUpstream, kCount };
  // Why a TLS connection could not be made.
  enum class TlsFailure {
    kHandshake,    // the handshake failed (protocol, version, the peer closed)
    kCertificate,  // the server's certificate was not accepted
    kTimeout,      // the handshake did not end in time
    kStls,         // the server's STLS exchange failed before the handshake
    kCount,
  };

  // Sessions handed to the monitor, and those of them still open.
  std::atomic<uint64_t> sessionsOpened{0};
  std::atomic<uint64_t> sessionsOpen{0};
  // Clients turned away because the largest number of sessions was open.
  std::atomic<uint64_t> refused{0};
  // Clients whose upstream server could not be reached.
  std::atomic<uint64_t> upstreamUnreachable{0};
  // 1 while the route's upstream server is taken for reachable, 0 while it
  // could not be reached and is being tried again (set by whoever tries it).
  std::atomic<uint64_t> upstreamUp{1};
  // Bytes written to the client's and to the server's side (after TLS was
  // taken off, so the bytes of the POP3 dialogue).
  std::atomic<uint64_t> bytesToClient{0};
  std::atomic<uint64_t> bytesToServer{0};
  std::atomic<uint64_t> tlsFailures[static_cast<size_t>(TlsSide::kCount)]
                                   [static_cast<size_t>(TlsFailure::kCount)] = {};

  void CountTlsFailure(TlsSide side, TlsFailure failure) {
    tlsFailures[static_cast<size_t>(side)][static_cast<size_t>(failure)].fetch_add(
        1, std::memory_order_relaxed);
  }
  uint64_t TlsFailures(TlsSide side, TlsFailure failure) const {
    return tlsFailures[static_cast<size_t>(side)][static_cast<size_t>(failure)].load(
        std::memory_order_relaxed);
  }
};

}  // namespace net
