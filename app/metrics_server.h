// The metrics endpoint: a small HTTP/1.1 responder of its own on one
// thread, serving GET /metrics (see app/http_request.h). Every socket is
// non-blocking and every connection has a deadline, so a slow or silent
// scraper holds up nothing but itself, and nothing here ever waits for a
// session: the text comes from `render`, which reads counters only.
//
// Bounds: a request head of at most kMaxRequestHead bytes, Limits::
// maxConnections connections at once (one beyond is closed at once),
// Limits::timeout for a connection from its acceptance to the end of its
// answer. Out of descriptors or memory, the listener is left alone for a
// pause (net::AcceptBackoff) while the connections open go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/log_level.h"
#include "framework/scoped_fd.h"
#include "host/host_types.h"
#include "net/accept_backoff.h"
#include "net/stop_event.h"

namespace app {

struct MetricsLimits {
  size_t maxConnections = 16;
  std::chrono::milliseconds timeout{10 * 1000};
  // How long the listener is left alone once accepting ran short of
  // descriptors or memory.
  std::chrono::milliseconds acceptPause = net::AcceptBackoff::kDefaultPause;
};

class MetricsServer {
 public:
  using Render = std::function<std::string()>;
  // Takes (level, line), or the line alone (tests).
  using LogFunction = framework::LogWriter;

  // accept4(2) as the server calls it; tests pass one that fails.
  using AcceptFunction = std::function<int(int listenFd)>;

  static constexpr size_t kMaxRequestHead = 8 * 1024;

  using Limits = MetricsLimits;

  // `render`, `log` and `accept` (empty: accept4) are called from the
  // server's thread.
  MetricsServer(Render render, LogFunction log, Limits limits = Limits(),
                AcceptFunction accept = AcceptFunction());
  // Stop().
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds HOST:PORT (port 0: any free port) without serving yet, so that
  // a process can bind before it gives up root. A one-line reason on
  // failure.
  HostError Bind(const std::string& address, std::string* error);
  // Starts serving, on the socket Bind made or else on HOST:PORT bound
  // now. A one-line reason on failure.
  HostError Start(const std::string& address, std::string* error);
  uint16_t Port() const { return port_; }
  // Ends every connection and the thread. Idempotent.
  void Stop();

 private:
  struct Connection;

  // Bind with stopMutex_ held.
  HostError BindLocked(const std::string& address, std::string* error);
  void Loop();
  // Takes what waits in the backlog, up to the limit.
  void AcceptAll(std::list<std::unique_ptr<Connection>>* connections, net::AcceptBackoff* backoff);
  // Reads what `connection` sent; makes its answer once the head is whole.
  // False when it is done with (closed by the peer, or failed).
  bool OnReadable(Connection* connection);
  // Writes what is left of the answer; false when it is all written or
  // the write failed.
  bool OnWritable(Connection* connection);

  const Render render_;
  const LogFunction log_;
  const Limits limits_;
  const AcceptFunction accept_;
  framework::ScopedFd listenFd_;
  net::StopEvent stop_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex stopMutex_;
};

}  // namespace app
