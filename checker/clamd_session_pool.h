// clamd sessions (zIDSESSION) kept open between scans, so that a message
// costs no connect and no clamd accept. A session is owned by one scan at a
// time: taken from the pool, given back after a whole, numbered verdict,
// or dropped (closed) after anything else. At most `maxIdle` wait in the
// pool; one idle past `idleLimit`, or on which clamd spoke or closed since
// (its ReadTimeout ends an idle session with a line of its own), is closed
// when the pool is next used, never handed out. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "checker/scanner_connection.h"

namespace checker {

struct ClamdSession {
  ScannerConnection connection;
  // The number clamd puts in front of its reply to the next request (it
  // counts the requests of the session from 1).
  uint64_t nextRequest = 1;
  std::chrono::steady_clock::time_point idleSince;
};

struct ClamdSessionLimits {
  // Idle sessions kept; 0 for a connection of its own per message.
  size_t maxIdle = 8;
  // Well below clamd's own ReadTimeout (120 s unless configured), which
  // would otherwise close them under a scan about to use them.
  std::chrono::milliseconds idleLimit{10 * 1000};
};

class ClamdSessionPool {
 public:
  explicit ClamdSessionPool(ClamdSessionLimits limits) : limits_(limits) {}
  // Ends the sessions still idle.
  ~ClamdSessionPool();
  ClamdSessionPool(const ClamdSessionPool&) = delete;
  ClamdSessionPool& operator=(const ClamdSessionPool&) = delete;

  // The session used last that may take a request now, or null; the ones
  // passed over on the way (expired, spoken on, closed) are ended.
  std::unique_ptr<ClamdSession> Take();
  // Keeps `session` for a later scan, or ends it when the pool is full.
  // REQUIRES: session's last reply was read whole, with nothing behind it.
  void Give(std::unique_ptr<ClamdSession> session);
  size_t idle() const;

  // Ends a session: zEND, as far as the socket takes it at once, and close.
  static void End(std::unique_ptr<ClamdSession> session);

 private:
  const ClamdSessionLimits limits_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ClamdSession>> idle_;  // guarded by mutex_; oldest first
};

}  // namespace checker
