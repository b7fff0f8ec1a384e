// The TCP front end of the traffic monitor: accepts POP3 clients on a local
// address, connects each one to the upstream server and runs the connection
// as a monitored session.
//
// Either side may speak TLS: the proxy then terminates it and the handlers
// see the plain bytes. Toward the server that is implicit TLS or STLS after
// the plain greeting, with the server's certificate verified unless told
// otherwise; toward the client, implicit TLS with a certificate of ours.
// Handshakes run on the connection's set-up thread, under their own
// time-out (a client's STLS mid-session on its strand).
//
// Whatever the sides speak, the client is never offered what the handlers
// cannot serve: the server's STLS and PIPELINING are removed from every CAPA
// listing, and a client's STLS command is answered by the proxy itself (it
// never reaches the server): "-ERR", unless ProxyOptions::clientStls is set.
// Then plain clients are offered STLS in CAPA and the proxy answers "+OK"
// in its turn and runs the TLS handshake on the same socket, the handlers
// still seeing plain bytes; a client that sent anything behind its STLS
// (bytes that would cross into TLS unprotected) is ended. STLS once TLS is
// on, or after any command but CAPA and NOOP, is answered "-ERR".
//
// Threads: one accepting thread, which only accepts and hands each client
// over; set-up threads (parked for reuse) that read a PROXY header, run the
// handshakes, connect to the server and pass the greeting gate; then the
// established connection goes to one of a few event loops (epoll, one per
// core unless ProxyOptions::eventLoops says otherwise), which hold no
// thread per connection. What a loop finds ready is handed to a bounded
// pool of threads through the session's strand: its reads, its feeding of
// the session (a mail check runs there) and its writes happen there, one
// call of a session at a time and in order, so that a session waiting for
// its check holds one pool thread and no loop. Writes block (each with the
// send time-out) on the thread that makes them, which is what holds a
// side's reads while the other side does not take what it is sent. A
// session's writes may also come from the handlers' keep-alive threads;
// each socket serialises its own writes.
//
// Bounds: a client beyond ProxyOptions::maxSessions is told "-ERR
// [SYS/TEMP]" and closed, as is one whose upstream server cannot be
// reached; a session whose liveness clock runs out (no answer from the
// server, nothing from either side) is ended at its loop's deadline.
//
// Behind a load balancer (ProxyOptions::proxyProtocol) every connection
// begins with a PROXY protocol header, v1 or v2, read by the connection's
// set-up thread before anything else (TLS included) within its own
// time-out.
// The client it names stands for the balancer in every log line and in
// the process lookup, which is made only for a client on this machine
// reached through a balancer on it. A peer outside proxyProtocolFrom is
// closed at once, and a connection without a valid header is closed with
// a log line; no session is opened for either.
//
// Ending: end of stream, a reset or a read error on either socket ends the
// session (the handlers get MSG_SESSION_CLOSED and may still deliver what
// they hold), then both sockets are closed. A session the monitor ends (a
// pseudo stop, a handler failure) shuts its sockets down, which ends the
// session the same way.
//
// Interception (ProxyOptions::intercept): the listener takes connections
// the firewall redirected to it, and each one goes where its client sent it
// (its original destination) as the InterceptPolicy routes it: a monitored
// session, a connection relayed unread (implicit TLS), or refused. With
// ProxyOptions::requirePop3Greeting, a session is handed to the monitor only
// once the server has spoken first and begun a status line (GreetingGate);
// otherwise it is closed. Server-side TLS applies as for the fixed upstream
// (STLS toward the original destination, its certificate checked against
// its address); clients speak plain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/scoped_fd.h"
#include "host/host_types.h"
#include "monitor/traffic_monitor.h"
#include "net/address_ranges.h"
#include "net/intercept_policy.h"
#include "net/proxy_counters.h"
#include "net/socket_util.h"
#include "net/stop_event.h"
#include "net/tls_context.h"
#include "net/upstream_security.h"

namespace net {

class ConnectionStream;
class EventLoop;
class SerialCalls;
class SessionRelay;
class StreamSink;

struct ProxyOptions {
  SocketAddress listen;
  // A listening socket to accept on instead of binding `listen`. Borrowed:
  // the proxy never closes it. REQUIRES: it stays open until the proxy has
  // stopped accepting (ReleaseListener, StopAccepting or Stop).
  int listenFd = -1;
  // The route the proxy serves, named in each session's first log line
  // (empty: none is named).
  std::string name;
  // The route's name for the quarantine's record (MonitorSession::Origin),
  // also when `name` leaves it out of the log.
  std::string route;
  SocketAddress upstream;
  // Set (by whoever tries the server again) while the upstream server is
  // known to be unreachable: each client is then told so at once, and no
  // connection is tried for it. Null: a connection is tried for every
  // client. Unused when intercepting.
  std::shared_ptr<const std::atomic<bool>> upstreamDown;
  UpstreamSecurity upstreamSecurity = UpstreamSecurity::kPlain;
  // The server's name as the user gave it (a host name or an IP address):
  // sent as SNI and checked against the certificate. Used with TLS only.
  std::string upstreamName;
  // REQUIRES: set (an upstream context) unless upstreamSecurity is kPlain.
  std::shared_ptr<const TlsContext> upstreamTls;
  // A server context: clients must speak implicit TLS. Null: plain clients.
  std::shared_ptr<const TlsContext> clientTls;
  // A server context offered to plain clients through STLS. Null: their
  // STLS is refused. REQUIRES: null where clientTls is set.
  std::shared_ptr<const TlsContext> clientStls;
  // Connecting to the server (with its STLS negotiation), a TLS handshake
  // with either side, reading a PROXY protocol header; each with the
  // setting that names it in the log line of a time-out.
  uint32_t connectTimeoutMs = 10000;
  std::string connectTimeoutSetting;
  uint32_t handshakeTimeoutMs = 10000;
  std::string handshakeTimeoutSetting;
  uint32_t proxyHeaderTimeoutMs = 10000;
  std::string proxyHeaderTimeoutSetting;
  // A write toward a side that makes no progress for this long fails and
  // ends the session.
  uint32_t sendTimeoutMs = 60000;
  // Bytes read from a socket at a time (one chunk).
  size_t readSize = 64 * 1024;
  // Look up the process of loopback clients (MAILER_PID), when the first
  // check of a session asks for it (TrafficMonitor::ClientProcessOf).
  bool findClientProcess = true;
  // Connections served at once (0: no limit); a client beyond is refused.
  size_t maxSessions = 0;
  // The setting behind maxSessions, for the log line.
  std::string maxSessionsSetting;
  // Connections of every proxy that shares it: maxSessions then bounds
  // them all together (this proxy's own count stays its own).
  std::shared_ptr<std::atomic<size_t>> sharedConnections;
  // What the proxy counts for reports (null: nothing is counted).
  std::shared_ptr<ProxyCounters> counters;
  // Set: transparent interception, `upstream` and `upstreamName` unused.
  std::shared_ptr<InterceptPolicy> intercept;
  // Interception only: sessions whose server does not speak first with a
  // status line are closed before the monitor sees a byte of them.
  bool requirePop3Greeting = false;
  // The setting behind requirePop3Greeting, for the log lines.
  std::string requirePop3GreetingSetting;
  // Every connection must begin with a PROXY protocol header (a balancer in
  // front); off, none is looked for and a client sending one is a POP3
  // client like any other. Not with interception.
  bool proxyProtocol = false;
  // With proxyProtocol: the peers whose headers are believed; any other
  // peer is closed at once, so nobody may claim an address through us.
  AddressRanges proxyProtocolFrom = AddressRanges::Loopback();
  // The setting behind proxyProtocolFrom, for the log line.
  std::string proxyProtocolFromSetting = "--proxy-protocol-from";
  // Event loops the established connections are spread over (0: one per
  // processor core).
  size_t eventLoops = 0;
  // Threads for the sessions' calls beyond the first few, at most: they
  // are started while every one is held (inside a mail check, a write to a
  // peer that does not read).
  size_t mostCallThreads = 4096;
  // How the accepting thread waits for and takes a client (empty:
  // AcceptUnlessStopped); tests pass one that runs short of descriptors.
  std::function<AcceptResult(int listenFd, int stopFd)> accept;
};

class TcpProxy {
 public:
  // "*monitor" must outlive the proxy.
  TcpProxy(monitor::TrafficMonitor* monitor, ProxyOptions options);
  // Stop().
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // Binds the listening socket (or takes ProxyOptions::listenFd) and starts
  // accepting. ERR_NOT_AVAILABLE and a one-line reason ("... address
  // already in use") on failure. Also after ReleaseListener.
  HostError Start(std::string* error);
  // The port actually listened on (useful with port 0).
  uint16_t ListenPort() const { return listenPort_; }

  // One connection to the upstream server, closed at once: ERR_OK when it
  // can be reached, else ERR_NOT_AVAILABLE and the reason.
  // REQUIRES: no interception.
  HostError CheckUpstream(std::string* error) const;
  // ProxyOptions::upstreamDown is set.
  bool UpstreamDown() const;

  // Stops accepting new clients; running sessions go on. A client accepted
  // earlier whose session is not open yet is turned away, so that no
  // session is opened once this returns.
  void StopAccepting();
  // Stops accepting and lets go of the listening socket (closed only when
  // the proxy bound it itself), so that another proxy can take it over;
  // clients already accepted are served as usual.
  void ReleaseListener();
  // Stops accepting, ends every session and joins every thread. Final: the
  // proxy does not start again.
  void Stop();

  size_t ActiveConnections() const;
  // Clients turned away because maxSessions connections were open.
  uint64_t RefusedConnections() const { return refused_.load(); }
  // Connection set-up threads started, ever, and those parked now waiting
  // for a client.
  uint64_t ConnectionThreadsStarted() const { return threadsStarted_.load(); }
  size_t ParkedConnectionThreads() const;

 private:
  friend class SessionRelay;
  // A thread that sets up connections one after another: when a session
  // is on its loop it parks for the next client instead of ending, so that a client
  // costs the accepting thread a hand-over rather than a new thread (whose
  // stack is mapped, guarded and, at its end, unmapped).
  struct Connection {
    std::thread thread;
    // Where it is in connections_; set before its thread starts.
    std::list<std::unique_ptr<Connection>>::iterator self;
    // The next client, guarded by connectionsMutex_ (the three below).
    int clientFd = -1;
    bool refuse = false;
    bool parked = false;
    // Signalled when a client is handed over, or the thread must end.
    std::condition_variable handedOver;
  };
  // How long a connection thread waits parked for the next client.
  static constexpr std::chrono::milliseconds kParkedThreadIdle{5000};
  // Parked connection threads kept at most without a session limit; with
  // one, that limit.
  static constexpr size_t kMostParkedThreads = 1024;
  // Where one connection's server side goes.
  struct Upstream {
    SocketAddress address;
    // Checked against the server's certificate (a name or an address).
    std::string name;
    // Client's socket whose first bytes GreetingGate waits for; -1: none.
    int gateClientFd = -1;
    // Called on the server's socket before it connects (may be empty).
    BeforeConnect beforeConnect;
  };

  // Who a connection's client is: the accepted socket's peer, or the client
  // a PROXY protocol header names.
  struct ClientEnds {
    SocketAddress address;      // the client's own address
    SocketAddress connectedTo;  // where it connected (set where findProcess)
    bool findProcess = false;   // its process may be looked up on this machine
    std::string via;            // the balancer's address, with a header
    std::string header;         // the header's kind, with one that names nobody
    // "ADDR", "ADDR via BALANCER", "BALANCER (v2 LOCAL)".
    std::string Name() const;
  };

  void AcceptLoop();
  // With proxyProtocol: false (the descriptor closed, a line logged) for a
  // peer not in proxyProtocolFrom.
  bool HeaderAllowedFrom(int clientFd);
  // Answers a client beyond maxSessions and closes it. `client` names it
  // in the log ("client ADDR").
  void Refuse(int clientFd, const std::string& client);
  // `refuse`: the client is beyond maxSessions and is refused once its
  // header is read (counted in refusing_, not in active_).
  void RunConnection(int clientFd, bool refuse);
  // The body of a connection thread: serves the client it was made for and
  // those handed to it while parked, then finishes.
  void ConnectionThread(Connection* connection);
  // Fills *ends for the accepted `clientFd` from `peer`, reading the PROXY
  // protocol header first where one is due. False (the reason logged) when
  // no valid header came; the caller closes the descriptor.
  bool IdentifyClient(int clientFd, const SocketAddress& peer, ClientEnds* ends);
  // A connection under interception, as the policy routes it. True when
  // its session went to an event loop (which then uncounts it).
  bool RunIntercepted(int clientFd, const SocketAddress& peer, const std::string& client);
  // The client's side, after its TLS handshake where there is one; null
  // (the descriptor closed, the reason logged) when that fails.
  std::unique_ptr<ConnectionStream> OpenClientStream(int clientFd, const std::string& client);
  // TLS from `context` with the client over `clientFd` (owned from here
  // on), after its handshake; null (the descriptor closed, the reason
  // logged and counted) when that fails. `how` names it in the log
  // ("TLS", "STLS").
  std::unique_ptr<ConnectionStream> SecureClient(const std::shared_ptr<const TlsContext>& context,
                                                 int clientFd, const std::string& client,
                                                 const std::string& how);
  // The server's side: connected, and secured as the options say. A STLS
  // upstream's greeting, and the first bytes GreetingGate read, go to
  // *greeting. Null on failure, with the reason logged and *refusal set to
  // the line the client is told (empty: none).
  std::unique_ptr<ConnectionStream> OpenServerStream(const std::string& client,
                                                     const Upstream& upstream,
                                                     std::string* greeting, std::string* refusal);
  // Whether the server of a new connection spoke first (GreetingGate); false
  // with the reason logged and *refusal set.
  bool PassGreetingGate(const std::string& client, const Upstream& upstream, int serverFd,
                        std::string* refusal);
  // Opens the session and hands its connection to an event loop; true
  // when it went there (the loop's side then ends it and uncounts it).
  // `keep` is held until the session has ended (a port of interception).
  bool ServeSession(std::unique_ptr<ConnectionStream> clientStream,
                    std::unique_ptr<ConnectionStream> serverStream, const ClientEnds& ends,
                    const std::string& upstream, const std::string& greeting,
                    std::shared_ptr<void> keep = nullptr);
  // The event loops and the call threads, made at the first Start.
  // REQUIRES: stopMutex_ held.
  bool StartLoops(std::string* error);
  // A relay on a loop is done: it leaves relays_.
  void RelayEnded(SessionRelay* relay);
  // Tells every relay to end and waits until each has.
  void EndRelays();
  // Hands `clientFd` to a parked connection thread or a new one; false
  // (nothing changed) when no thread could be had.
  // REQUIRES: connectionsMutex_ held.
  bool HandOver(int clientFd, bool refuse);
  // The last thing a connection's thread does: it moves itself to the
  // finished ones, for the reaper (or Stop) to join.
  // REQUIRES: connectionsMutex_ held.
  void ConnectionFinished(Connection* connection);
  // The reaper thread: joins finished connection threads as they end, so
  // that the accepting thread never does.
  void ReapLoop();
  // Stops the reaper and joins every connection thread as it ends, until
  // none is left.
  void JoinAllConnections();
  // Joins the accepting thread and lets go of the listening socket.
  // REQUIRES: stopMutex_ held.
  void EndAccepting();
  // A connection taken on, and one whose thread is done.
  void CountConnection();
  void UncountConnection();

  monitor::TrafficMonitor* const monitor_;
  const ProxyOptions options_;
  int listenFd_ = -1;
  // The listener bound here (listenFd_ then), closed when accepting ends; one
  // passed in through the options stays its giver's.
  framework::ScopedFd boundListener_;
  uint16_t listenPort_ = 0;
  SocketAddress listenAddress_;  // as bound
  // Readable once accepting must stop / once every session must stop.
  StopEvent acceptStop_;
  StopEvent sessionStop_;
  std::thread acceptThread_;
  std::mutex stopMutex_;  // serialises StopAccepting and Stop
  // Held while a session is opened; `opening_` says whether that is allowed.
  std::mutex openMutex_;
  bool opening_ = true;  // guarded by openMutex_

  mutable std::mutex connectionsMutex_;
  // Guarded by connectionsMutex_ (the four below): connections whose thread
  // runs, and those whose thread has ended its work and is to be joined.
  std::list<std::unique_ptr<Connection>> connections_;
  std::list<std::unique_ptr<Connection>> finished_;
  bool reaping_ = true;  // false once Stop takes over the joining
  // Connection threads waiting for a client, the latest parked last.
  std::vector<Connection*> parked_;
  // Signalled when a connection finishes, and when reaping must stop.
  std::condition_variable connectionFinished_;
  std::thread reaper_;
  // Connections from their acceptance until their thread is done.
  std::atomic<size_t> active_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> threadsStarted_{0};
  // Clients beyond maxSessions whose PROXY header is still read, so that
  // their refusal names them.
  std::atomic<size_t> refusing_{0};

  // Made once, by the first Start; stopped by Stop once no relay is left.
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::unique_ptr<SerialCalls> calls_;
  std::atomic<size_t> nextLoop_{0};
  // Sessions on the loops, each held here until it has ended.
  std::mutex relaysMutex_;
  std::list<std::shared_ptr<SessionRelay>> relays_;  // guarded by relaysMutex_
  bool relaysStopping_ = false;                      // guarded by relaysMutex_
  std::condition_variable relaysEnded_;
};

}  // namespace net
