// The TCP front end of the traffic monitor: accepts POP3 clients on a local
// address, connects each one to the upstream server and runs the connection
// as a monitored session.
//
// Threads: one accepting thread, and one thread per connection that reads
// both sockets with poll and feeds the chunks to its session. A session's
// writes may also come from the handlers' keep-alive threads; each socket
// serialises its own writes. A session blocked in a mail check blocks only
// its own thread.
//
// Ending: end of stream, a reset or a read error on either socket ends the
// session (the handlers get MSG_SESSION_CLOSED and may still deliver what
// they hold), then both sockets are closed. A session the monitor ends (a
// pseudo stop, a handler failure) shuts its sockets down, which ends the
// connection's thread the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/host_types.h"
#include "monitor/socket_util.h"
#include "monitor/traffic_monitor.h"

namespace monitor {

struct ProxyOptions {
  SocketAddress listen;
  SocketAddress upstream;
  uint32_t connectTimeoutMs = 10000;
  // A write toward a side that makes no progress for this long fails and
  // ends the session.
  uint32_t sendTimeoutMs = 60000;
  // Bytes read from a socket at a time (one chunk).
  size_t readSize = 64 * 1024;
  // Look up the process of loopback clients (MAILER_PID).
  bool findClientProcess = true;
};

class TcpProxy {
 public:
  // "*monitor" must outlive the proxy.
  TcpProxy(TrafficMonitor* monitor, ProxyOptions options);
  // Stop().
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // Binds the listening socket and starts accepting. ERR_NOT_AVAILABLE and
  // a one-line reason ("... address already in use") on failure.
  HostError Start(std::string* error);
  // The port actually listened on (useful with port 0).
  uint16_t ListenPort() const { return listenPort_; }

  // One connection to the upstream server, closed at once: ERR_OK when it
  // can be reached, else ERR_NOT_AVAILABLE and the reason.
  HostError CheckUpstream(std::string* error) const;

  // Stops accepting new clients; running sessions go on. A client accepted
  // earlier whose session is not open yet is turned away, so that no
  // session is opened once this returns.
  void StopAccepting();
  // Stops accepting, ends every session and joins every thread. Final: the
  // proxy does not start again.
  void Stop();

  size_t ActiveConnections() const;

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void RunConnection(int clientFd, Connection* connection);
  void ServeSession(int clientFd, int serverFd, const SocketAddress& peer);
  // Feeds what either socket brings until one ends; *end says why.
  void ReadLoop(int clientFd, int serverFd, MonitorSession* session, std::string* end);
  void ReapFinished(bool all);

  TrafficMonitor* const monitor_;
  const ProxyOptions options_;
  int listenFd_ = -1;
  uint16_t listenPort_ = 0;
  // Readable once accepting must stop / once every session must stop.
  int acceptStopFd_ = -1;
  int sessionStopFd_ = -1;
  std::thread acceptThread_;
  std::mutex stopMutex_;  // serialises StopAccepting and Stop
  // Held while a session is opened; `opening_` says whether that is allowed.
  std::mutex openMutex_;
  bool opening_ = true;  // guarded by openMutex_

  mutable std::mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::atomic<size_t> active_{0};
};

}  // namespace monitor
