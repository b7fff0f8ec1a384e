#include "net/tcp_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "framework/log_text.h"
#include "framework/scoped_fd.h"
#include "net/accept_backoff.h"
#include "net/client_command_watcher.h"
#include "net/event_loop.h"
#include "net/greeting_gate.h"
#include "net/original_destination.h"
#include "net/plain_stream.h"
#include "net/proxy_header_reader.h"
#include "net/serial_calls.h"
#include "net/socket_owner.h"
#include "net/stls_negotiation.h"
#include "net/stream_sink.h"
#include "net/tls_stream.h"
#include "net/unread_relay.h"

namespace net {
namespace {

// Told to a client whose upstream server cannot be reached.
// A temporary failure (RFC 2449 response code): the client may try again.
constexpr char kUpstreamUnreachableReply[] =
    "-ERR [SYS/TEMP] pop3guard cannot reach the mail server\r\n";
// Told to a client whose upstream connection could not be secured (a
// certificate not accepted, a failed handshake, a refused STLS).
constexpr char kUpstreamInsecureReply[] =
    "-ERR pop3guard cannot make a secure connection to the mail server\r\n";
// The answer to a client's STLS: the handler reads plain POP3 only.
constexpr char kStlsRefusal[] = "-ERR STLS is not available through pop3guard\r\n";
// The answer to a client's STLS where the proxy offers it, before the
// handshake; and to one it does not take there (TLS already on, or after
// the client's commands began).
constexpr char kStlsAccepted[] = "+OK begin TLS negotiation\r\n";
constexpr char kStlsNotNow[] = "-ERR STLS is not available now\r\n";
// Told to a client beyond the largest number of sessions (a temporary
// failure: it may try again).
constexpr char kTooManySessionsReply[] =
    "-ERR [SYS/TEMP] pop3guard is serving as many sessions as it may, try again later\r\n";
// Told to an intercepted client whose server does not begin with a POP3
// status line, or sends nothing (the client waits for a greeting).
constexpr char kNotPop3Reply[] = "-ERR pop3guard: the server does not speak POP3\r\n";

// Clients beyond the largest number of sessions whose PROXY header may be
// read at once (by a thread each) so that their refusal names them; past
// these, one is refused at once under its balancer's address.
constexpr size_t kMaxRefusalsReadingHeaders = 16;

using framework::SettingSuffix;

// `error` with the setting named when it tells of a time-out.
std::string NamingTimeout(const std::string& error, const std::string& setting) {
  return error.find("timed out") != std::string::npos || error.find("in time") != std::string::npos
             ? error + SettingSuffix(setting)
             : error;
}

// Counts a failed handshake by what failed (one cut short by the proxy's
// stop is no failure).
void CountHandshakeFailure(ProxyCounters* counters, ProxyCounters::TlsSide side,
                           const TlsStream* stream) {
  if (counters == nullptr) {
    return;
  }
  // A null stream means that the TLS stream could not even be made, which counts as a failed
  // handshake.
  switch (stream != nullptr ? stream->Failure() : TlsStream::HandshakeFailure::kHandshake) {
    case TlsStream::HandshakeFailure::kCancelled:
      return;
    case TlsStream::HandshakeFailure::kCertificate:
      counters->CountTlsFailure(side, ProxyCounters::TlsFailure::kCertificate);
      return;
    case TlsStream::HandshakeFailure::kTimeout:
      counters->CountTlsFailure(side, ProxyCounters::TlsFailure::kTimeout);
      return;
    case TlsStream::HandshakeFailure::kNone:
    case TlsStream::HandshakeFailure::kHandshake:
      counters->CountTlsFailure(side, ProxyCounters::TlsFailure::kHandshake);
      return;
  }
}

// Said once by the whole program: the client's process cannot be known for
// some sessions, so their check lines name none.
void NoteProcessLookupSkipped(monitor::TrafficMonitor* monitor, bool notLocal) {
  static std::atomic<bool> notLocalNoted{false};
  static std::atomic<bool> forbiddenNoted{false};
  if (notLocal) {
    if (!notLocalNoted.exchange(true)) {
      monitor->Log(
          "note: the process of a client on another machine is not looked up; its check lines "
          "name no process");
    }
    return;
  }
  if (!forbiddenNoted.exchange(true)) {
    monitor->Log("note: the mail client's process is not looked up (" +
                 SocketOwnerFinder::Live().OthersUnsearchable() + "); check lines name no process");
  }
}

}  // namespace

TcpProxy::TcpProxy(monitor::TrafficMonitor* monitor, ProxyOptions options)
    : monitor_(monitor), options_(std::move(options)) {
  // Start tells when either could not be made.
  acceptStop_.Open();
  sessionStop_.Open();
}

TcpProxy::~TcpProxy() {
  try {
    Stop();
  } catch (const std::exception&) {
    // Only allocation can fail in Stop (a session's last step posted);
    // nothing is left to be done about it once the proxy goes.
    (void)0;
  }
}

HostError TcpProxy::Start(std::string* error) {
  std::lock_guard<std::mutex> stop(stopMutex_);
  if (!acceptStop_.open() || !sessionStop_.open()) {
    *error = "cannot make the proxy's events: " + std::string(std::strerror(errno));
    return ERR_NO_MEMORY;
  }
  if (listenFd_ >= 0) {
    *error = "the proxy is already listening";
    return ERR_UNEXPECTED;
  }
  if (!StartLoops(error)) {
    return ERR_NO_MEMORY;
  }
  if (options_.listenFd < 0) {
    boundListener_.Reset(ListenOn(options_.listen, error));
    listenFd_ = boundListener_.get();
  } else {
    listenFd_ = options_.listenFd;
  }
  if (listenFd_ < 0) {
    return ERR_NOT_AVAILABLE;
  }
  SocketAddress bound;
  if (HostSucceeded(LocalAddressOf(listenFd_, &bound))) {
    listenPort_ = bound.Port();
    listenAddress_ = bound;
  }
  try {
    {
      std::lock_guard<std::mutex> lock(connectionsMutex_);
      if (!reaper_.joinable() && reaping_) {
        reaper_ = std::thread(&TcpProxy::ReapLoop, this);
      }
    }
    acceptThread_ = std::thread(&TcpProxy::AcceptLoop, this);
  } catch (const std::exception& e) {
    boundListener_.Close();
    listenFd_ = -1;
    *error = std::string("cannot start the accepting thread: ") + e.what();
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

bool TcpProxy::UpstreamDown() const {
  return options_.upstreamDown != nullptr && options_.upstreamDown->load();
}

HostError TcpProxy::CheckUpstream(std::string* error) const {
  std::string reason;
  // Closed as soon as it is made: only whether it can be is asked.
  const framework::ScopedFd probe(
      ConnectTo(options_.upstream, options_.connectTimeoutMs, -1, &reason));
  if (!probe.open()) {
    *error = "cannot reach the upstream server " + options_.upstream.ToString() + ": " + reason;
    return ERR_NOT_AVAILABLE;
  }
  return ERR_OK;
}

void TcpProxy::StopAccepting() {
  std::lock_guard<std::mutex> stop(stopMutex_);
  {
    std::lock_guard<std::mutex> open(openMutex_);
    // Bars clients that were accepted but have no session yet. ServeSession checks the flag and
    // opens its session under the same mutex, so no session opens once this block is left.
    opening_ = false;
  }
  EndAccepting();
}

void TcpProxy::ReleaseListener() {
  std::lock_guard<std::mutex> stop(stopMutex_);
  // Leaves opening_ as it is: clients already accepted may still open their sessions, unlike after
  // StopAccepting.
  EndAccepting();
}

void TcpProxy::EndAccepting() {
  if (acceptThread_.joinable()) {
    acceptStop_.Signal();
    acceptThread_.join();
    // Taken back, so that a later Start accepts again.
    acceptStop_.Rearm();
  }
  boundListener_.Close();
  listenFd_ = -1;
}

// The shared count, when set, is the one AcceptLoop holds against maxSessions; active_ still tells
// how many are this proxy's own.
void TcpProxy::CountConnection() {
  ++active_;
  if (options_.sharedConnections != nullptr) {
    ++*options_.sharedConnections;
  }
}

void TcpProxy::UncountConnection() {
  if (options_.sharedConnections != nullptr) {
    --*options_.sharedConnections;
  }
  // Lowered last, so whoever sees active_ reach 0 finds this proxy's share already gone from the
  // shared count.
  --active_;
}

void TcpProxy::Stop() {
  StopAccepting();
  std::lock_guard<std::mutex> stop(stopMutex_);
  sessionStop_.Signal();
  JoinAllConnections();
  // No set-up thread is left to hand a session to a loop.
  EndRelays();
  if (calls_ != nullptr) {
    calls_->Stop();
  }
  for (const std::unique_ptr<EventLoop>& loop : loops_) {
    loop->Stop();
  }
}

size_t TcpProxy::ActiveConnections() const { return active_.load(); }

void TcpProxy::AcceptLoop() {
  AcceptBackoff backoff;
  const std::string what = options_.name.empty() ? "clients" : "route " + options_.name;
  std::string line;
  for (;;) {
    const AcceptResult accepted = options_.accept
                                      ? options_.accept(listenFd_, acceptStop_.fd())
                                      : AcceptUnlessStopped(listenFd_, acceptStop_.fd());
    if (accepted.stopped) {
      if (accepted.error != 0) {
        monitor_->Log(monitor::LogLevel::kWarning,
                      std::string("accepting stopped: ") + std::strerror(accepted.error));
      }
      return;
    }
    const int clientFd = accepted.fd;
    if (clientFd < 0) {
      if (backoff.Failed(accepted.error, what, &line)) {
        if (!line.empty()) {
          monitor_->Log(monitor::LogLevel::kWarning, line);
        }
        // Sessions running meanwhile may free what is missing.
        pollfd pause = {acceptStop_.fd(), POLLIN, 0};
        poll(&pause, 1, static_cast<int>(backoff.Pause().count()));
      }
      continue;
    }
    backoff.Accepted(what, &line);
    if (!line.empty()) {
      monitor_->Log(line);
    }
    if (options_.proxyProtocol && !HeaderAllowedFrom(clientFd)) {
      continue;
    }
    const size_t open =
        options_.sharedConnections != nullptr ? options_.sharedConnections->load() : active_.load();
    bool refuse = false;
    if (options_.maxSessions != 0 && open >= options_.maxSessions) {
      if (!options_.proxyProtocol || refusing_.load() >= kMaxRefusalsReadingHeaders) {
        SocketAddress peer;
        PeerAddressOf(clientFd, &peer);
        Refuse(clientFd, "client " + peer.ToString());
        continue;
      }
      refuse = true;  // once its header names the client
    }
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    // Given back by the connection's thread, or below.
    if (refuse) {
      ++refusing_;
    } else {
      CountConnection();
    }
    if (!HandOver(clientFd, refuse)) {
      if (refuse) {
        --refusing_;
      } else {
        UncountConnection();
      }
      close(clientFd);
      monitor_->Log(monitor::LogLevel::kWarning, "cannot serve a client: no thread for it");
    }
  }
}

bool TcpProxy::HandOver(int clientFd, bool refuse) {
  if (!parked_.empty()) {
    Connection* const connection = parked_.back();
    parked_.pop_back();
    connection->parked = false;
    connection->clientFd = clientFd;
    connection->refuse = refuse;
    connection->handedOver.notify_one();
    return true;
  }
  try {
    connections_.push_back(std::make_unique<Connection>());
  } catch (const std::exception&) {
    return false;
  }
  Connection* const connection = connections_.back().get();
  connection->self = std::prev(connections_.end());
  connection->clientFd = clientFd;
  connection->refuse = refuse;
  try {
    connection->thread = std::thread(&TcpProxy::ConnectionThread, this, connection);
  } catch (const std::exception&) {
    connections_.pop_back();
    return false;
  }
  ++threadsStarted_;
  return true;
}

size_t TcpProxy::ParkedConnectionThreads() const {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  return parked_.size();
}

void TcpProxy::ConnectionThread(Connection* connection) {
  const size_t mostParked = options_.maxSessions != 0 ? options_.maxSessions : kMostParkedThreads;
  std::unique_lock<std::mutex> lock(connectionsMutex_);
  for (;;) {
    const int clientFd = std::exchange(connection->clientFd, -1);
    const bool refuse = connection->refuse;
    lock.unlock();
    RunConnection(clientFd, refuse);
    lock.lock();
    if (!reaping_ || parked_.size() >= mostParked) {
      break;
    }
    connection->parked = true;
    parked_.push_back(connection);
    const bool handed = connection->handedOver.wait_for(
        lock, kParkedThreadIdle, [this, connection] { return !connection->parked || !reaping_; });
    if (!handed || connection->parked) {
      // Idle, or the proxy stops: still on the parked list.
      parked_.erase(std::find(parked_.begin(), parked_.end(), connection));
      connection->parked = false;
      break;
    }
  }
  ConnectionFinished(connection);
}

// A header decides under which address a client is known, so it is taken from listed peers alone.
// A peer whose address cannot be read is refused as well. Closes clientFd when it returns false.
bool TcpProxy::HeaderAllowedFrom(int clientFd) {
  SocketAddress peer;
  if (HostSucceeded(PeerAddressOf(clientFd, &peer)) && options_.proxyProtocolFrom.Contains(peer)) {
    return true;
  }
  monitor_->Log(
      "peer " + peer.ToString() + ": refused, PROXY protocol headers are taken only from " +
      options_.proxyProtocolFrom.ToString() + SettingSuffix(options_.proxyProtocolFromSetting));
  close(clientFd);
  return false;
}

void TcpProxy::Refuse(int clientFd, const std::string& client) {
  ++refused_;
  if (options_.counters != nullptr) {
    ++options_.counters->refused;
  }
  monitor_->Log(monitor::LogLevel::kWarning,
                client + ": turned away, already serving the most sessions allowed, " +
                    std::to_string(options_.maxSessions) +
                    SettingSuffix(options_.maxSessionsSetting));
  if (options_.clientTls == nullptr) {
    // A plain client reads why; never waits on it.
    [[maybe_unused]] const ssize_t sent =
        send(clientFd, kTooManySessionsReply, sizeof kTooManySessionsReply - 1,
             MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  close(clientFd);
}

// A client behind a balancer is shown with both addresses, "CLIENT via BALANCER"; one whose header
// carried no addresses is shown under the peer's address with the kind of header.
std::string TcpProxy::ClientEnds::Name() const {
  if (!via.empty()) {
    return address.ToString() + " via " + via;
  }
  if (!header.empty()) {
    return address.ToString() + " (" + header + ")";
  }
  return address.ToString();
}

bool TcpProxy::IdentifyClient(int clientFd, const SocketAddress& peer, ClientEnds* ends) {
  ends->address = peer;
  ends->findProcess = options_.findClientProcess && peer.IsLoopback();
  if (options_.proxyProtocol) {
    ProxyHeader header;
    std::string error;
    if (!ReadProxyHeader(clientFd, options_.proxyHeaderTimeoutMs, sessionStop_.fd(), &header,
                         &error)) {
      monitor_->Log("peer " + peer.ToString() + ": no valid PROXY protocol header (" +
                    NamingTimeout(error, options_.proxyHeaderTimeoutSetting) + "); closed");
      return false;
    }
    if (header.hasAddresses) {
      ends->address = header.source;
      ends->connectedTo = header.destination;
      ends->via = peer.ToString();
      // A client on this machine holds its socket here only when the
      // balancer runs here too.
      ends->findProcess = ends->findProcess && header.source.IsLoopback();
      return true;
    }
    ends->header = header.kind;
  }
  if (ends->findProcess && HostFailed(LocalAddressOf(clientFd, &ends->connectedTo))) {
    ends->findProcess = false;
  }
  return true;
}

void TcpProxy::RunConnection(int clientFd, bool refuse) {
  // The session went to an event loop, which uncounts it when it ends.
  bool handed = false;
  try {
    SocketAddress peer;
    PeerAddressOf(clientFd, &peer);
    ClientEnds ends;
    const bool identified = IdentifyClient(clientFd, peer, &ends);
    const std::string client = "client " + ends.Name();
    if (identified && !refuse) {
      TuneConnectedSocket(clientFd, options_.sendTimeoutMs);
    }
    if (!identified) {
      close(clientFd);
    } else if (refuse) {
      Refuse(clientFd, client);
    } else if (options_.intercept != nullptr) {
      handed = RunIntercepted(clientFd, peer, client);
    } else if (std::unique_ptr<ConnectionStream> clientStream =
                   OpenClientStream(clientFd, client)) {
      std::string greeting;
      std::string refusal;
      const Upstream upstream{options_.upstream, options_.upstreamName, -1, {}};
      const bool down = UpstreamDown();
      std::unique_ptr<ConnectionStream> serverStream =
          down ? nullptr : OpenServerStream(client, upstream, &greeting, &refusal);
      if (down) {
        // Told at once: the connect time-out is not waited for again and
        // again while the server is being tried in the background.
        if (options_.counters != nullptr) {
          ++options_.counters->upstreamUnreachable;
        }
        monitor_->Log(client + ": the upstream server " + options_.upstream.ToString() +
                      " could not be reached when last tried; told to try again later");
        refusal = kUpstreamUnreachableReply;
      }
      if (serverStream == nullptr) {
        clientStream->Write(reinterpret_cast<const uint8_t*>(refusal.data()), refusal.size());
        clientStream->Shutdown();
      } else {
        handed = ServeSession(std::move(clientStream), std::move(serverStream), ends,
                              options_.upstream.ToString(), greeting);
      }
    }
  } catch (const std::exception& e) {
    // Only allocation can throw here; the streams close what they own.
    monitor_->Log(monitor::LogLevel::kWarning, std::string("a connection failed: ") + e.what());
  }
  if (refuse) {
    --refusing_;
  } else if (!handed) {
    UncountConnection();
  }
}

bool TcpProxy::RunIntercepted(int clientFd, const SocketAddress& peer, const std::string& client) {
  const InterceptRoute route = options_.intercept->Route(clientFd, peer, listenAddress_);
  if (route.kind == InterceptRoute::Kind::kRefuse) {
    monitor_->Log(client + ": refused, " + route.reason);
    if (!route.reply.empty()) {
      // Never waited on: a client that does not read it is closed all the same.
      [[maybe_unused]] const ssize_t sent =
          send(clientFd, route.reply.data(), route.reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    close(clientFd);
    return false;
  }
  // From here on the stream owns the client's descriptor.
  auto clientStream = std::make_unique<PlainStream>(clientFd);
  const std::string destination = route.destination.ToString();
  // The source port of the connection to the server, held while it lives
  // (by the session's relay once it has one).
  auto outgoingPort = std::make_shared<std::unique_ptr<InterceptPolicy::OutgoingPort>>();
  Upstream upstream{route.destination, AddressText(route.destination), -1,
                    [this, outgoingPort](int fd, std::string* error) {
                      *outgoingPort = options_.intercept->BindOutgoing(fd, error);
                      return *outgoingPort != nullptr;
                    }};

  if (route.kind == InterceptRoute::Kind::kRelayUnread) {
    std::string error;
    // Closed when the relay ends, before it is told.
    framework::ScopedFd server(ConnectTo(route.destination, options_.connectTimeoutMs,
                                         sessionStop_.fd(), &error, upstream.beforeConnect));
    if (!server.open()) {
      monitor_->Log(monitor::LogLevel::kWarning,
                    client + ": cannot reach " + destination + ": " + error);
      return false;
    }
    TuneConnectedSocket(server.get(), options_.sendTimeoutMs);
    monitor_->Log(client + ": relaying to " + destination +
                  " unread: implicit TLS, which pop3guard cannot check (" +
                  options_.intercept->Options().tlsPortsSetting + " relay)");
    const monitor::MonitorOptions& bounds = monitor_->Options();
    const UnreadRelayResult relayed = RelayUnread(clientFd, server.get(), bounds.idleTimeout,
                                                  bounds.idleTimeoutSetting, sessionStop_.fd());
    server.Close();
    monitor_->Log(client + ": relay to " + destination + " ended (" + relayed.end +
                  "); client sent " + std::to_string(relayed.fromClient) + " bytes, server sent " +
                  std::to_string(relayed.fromServer) + " bytes");
    return false;
  }

  if (options_.requirePop3Greeting) {
    upstream.gateClientFd = clientFd;
  }
  std::string greeting;
  std::string refusal;
  std::unique_ptr<ConnectionStream> serverStream =
      OpenServerStream(client, upstream, &greeting, &refusal);
  if (serverStream == nullptr) {
    if (!refusal.empty()) {
      clientStream->Write(reinterpret_cast<const uint8_t*>(refusal.data()), refusal.size());
    }
    clientStream->Shutdown();
    return false;
  }
  ClientEnds ends;
  ends.address = peer;
  ends.findProcess = options_.findClientProcess && peer.IsLoopback() &&
                     HostSucceeded(LocalAddressOf(clientFd, &ends.connectedTo));
  return ServeSession(std::move(clientStream), std::move(serverStream), ends, destination, greeting,
                      std::move(outgoingPort));
}

bool TcpProxy::PassGreetingGate(const std::string& client, const Upstream& upstream, int serverFd,
                                std::string* refusal) {
  const monitor::MonitorOptions& bounds = monitor_->Options();
  GreetingGate gate(bounds.serverReplyTimeout, sessionStop_.fd());
  std::string why;
  const GreetingGate::Verdict verdict = gate.WaitForServer(upstream.gateClientFd, serverFd, &why);
  const std::string server = "the server " + upstream.address.ToString();
  refusal->clear();
  switch (verdict) {
    case GreetingGate::Verdict::kPop3:
      return true;
    case GreetingGate::Verdict::kClientFirst:
      monitor_->Log(client + ": refused, it spoke before " + server + ": no POP3 client" +
                    SettingSuffix(options_.requirePop3GreetingSetting));
      break;
    case GreetingGate::Verdict::kTimedOut:
      monitor_->Log(monitor::LogLevel::kWarning,
                    client + ": refused, " + server + " sent nothing for " +
                        framework::DescribeDuration(bounds.serverReplyTimeout) +
                        SettingSuffix(bounds.serverReplyTimeoutSetting));
      *refusal = kNotPop3Reply;
      break;
    case GreetingGate::Verdict::kNotPop3:
    case GreetingGate::Verdict::kEnded:
    case GreetingGate::Verdict::kStopped:
      monitor_->Log(client + ": ended before " + server + " spoke: " + why);
      break;
  }
  return false;
}

std::unique_ptr<ConnectionStream> TcpProxy::OpenClientStream(int clientFd,
                                                             const std::string& client) {
  if (options_.clientTls == nullptr) {
    return std::make_unique<PlainStream>(clientFd);
  }
  return SecureClient(options_.clientTls, clientFd, client, "TLS");
}

std::unique_ptr<ConnectionStream> TcpProxy::SecureClient(
    const std::shared_ptr<const TlsContext>& context, int clientFd, const std::string& client,
    const std::string& how) {
  std::string error;
  std::unique_ptr<TlsStream> stream =
      TlsStream::Make(context, clientFd, options_.sendTimeoutMs, &error);
  if (stream == nullptr ||
      !stream->Handshake("", options_.handshakeTimeoutMs, sessionStop_.fd(), &error)) {
    CountHandshakeFailure(options_.counters.get(), ProxyCounters::TlsSide::kClient, stream.get());
    monitor_->Log(client + ": " + how + " with the client failed: " +
                  NamingTimeout(error, options_.handshakeTimeoutSetting));
    return nullptr;
  }
  monitor_->Log(client + ": " + how + " with the client: " + stream->Describe());
  return stream;
}

std::unique_ptr<ConnectionStream> TcpProxy::OpenServerStream(const std::string& client,
                                                             const Upstream& target,
                                                             std::string* greeting,
                                                             std::string* refusal) {
  const std::string upstream = target.address.ToString();
  std::string error;
  // Handed to the stream made for it; closed here on every way out before.
  framework::ScopedFd server(ConnectTo(target.address, options_.connectTimeoutMs, sessionStop_.fd(),
                                       &error, target.beforeConnect));
  const int serverFd = server.get();
  if (!server.open()) {
    if (options_.counters != nullptr && error != "cancelled") {
      ++options_.counters->upstreamUnreachable;
    }
    monitor_->Log(monitor::LogLevel::kWarning,
                  client + ": cannot reach the upstream server " + upstream + ": " +
                      NamingTimeout(error, options_.connectTimeoutSetting));
    *refusal = kUpstreamUnreachableReply;
    return nullptr;
  }
  TuneConnectedSocket(serverFd, options_.sendTimeoutMs);
  if (target.gateClientFd >= 0 && !PassGreetingGate(client, target, serverFd, refusal)) {
    return nullptr;
  }
  if (options_.upstreamSecurity == UpstreamSecurity::kPlain) {
    auto stream = std::make_unique<PlainStream>(server.Release());
    if (target.gateClientFd >= 0) {
      const monitor::MonitorOptions& bounds = monitor_->Options();
      GreetingGate gate(bounds.serverReplyTimeout, sessionStop_.fd());
      std::string why;
      const GreetingGate::Verdict verdict = gate.ReadStatusStart(stream.get(), greeting, &why);
      if (verdict != GreetingGate::Verdict::kPop3) {
        const std::string setting = verdict == GreetingGate::Verdict::kTimedOut
                                        ? bounds.serverReplyTimeoutSetting
                                        : options_.requirePop3GreetingSetting;
        monitor_->Log(monitor::LogLevel::kWarning, client + ": refused, " + why + " (the server " +
                                                       upstream + ")" + SettingSuffix(setting));
        *refusal = kNotPop3Reply;
        return nullptr;
      }
    }
    return stream;
  }
  const std::string named = "upstream " + target.name + " (" + upstream + ")";
  *refusal = kUpstreamInsecureReply;
  if (options_.upstreamSecurity == UpstreamSecurity::kStls &&
      !NegotiateStls(serverFd, options_.connectTimeoutMs, sessionStop_.fd(), greeting, &error)) {
    server.Close();
    if (options_.counters != nullptr && error != "cancelled") {
      options_.counters->CountTlsFailure(ProxyCounters::TlsSide::kUpstream,
                                         ProxyCounters::TlsFailure::kStls);
    }
    monitor_->Log(monitor::LogLevel::kWarning,
                  client + ": " + named +
                      ": STLS failed: " + NamingTimeout(error, options_.connectTimeoutSetting));
    return nullptr;
  }
  std::unique_ptr<TlsStream> stream =
      TlsStream::Make(options_.upstreamTls, server.Release(), options_.sendTimeoutMs, &error);
  if (stream == nullptr ||
      !stream->Handshake(target.name, options_.handshakeTimeoutMs, sessionStop_.fd(), &error)) {
    CountHandshakeFailure(options_.counters.get(), ProxyCounters::TlsSide::kUpstream, stream.get());
    monitor_->Log(
        monitor::LogLevel::kWarning,
        client + ": " + named + ": " + NamingTimeout(error, options_.handshakeTimeoutSetting));
    return nullptr;
  }
  const bool verified = options_.upstreamTls->Verifies();
  monitor_->Log(verified ? monitor::LogLevel::kInfo : monitor::LogLevel::kWarning,
                std::string(verified ? "" : "warning: ") + client + ": " + named + ": " +
                    (options_.upstreamSecurity == UpstreamSecurity::kStls ? "STLS, " : "TLS, ") +
                    stream->Describe() +
                    (verified ? ", certificate verified for " + target.name
                              : ", certificate NOT verified (--insecure-upstream)"));
  return stream;
}

namespace {

// The client's bytes on their way into the session: every byte is placed in
// the client-facing dialogue (the client sink's) before it goes on, and a
// STLS line is taken out and held, with everything the client sends after
// it, until all that was sent before it has been answered to the client;
// then the front end answers it, in its turn, and the held bytes go on.
//
// Where the front end offers STLS (`startTls` set), a STLS that comes
// before any command but CAPA and NOOP, in plain, is answered "+OK" and
// the client's stream is made TLS by `startTls`; nothing may have been
// held behind it (a client that pipelines across that boundary is ended).
class ClientIntake {
 public:
  using StartTls = std::function<std::unique_ptr<ConnectionStream>(int fd)>;

  // `startTls` may be empty (STLS is refused).
  ClientIntake(monitor::TrafficMonitor* monitor, StreamSink* client,
               monitor::MonitorSession* session, StartTls startTls, std::string* reason)
      : monitor_(monitor),
        client_(client),
        session_(session),
        startTls_(std::move(startTls)),
        reason_(*reason) {
    client_->OfferStls(StlsOffered());
  }

  // Takes bytes the client sent.
  void Take(const uint8_t* data, size_t length) {
    Process(data, length);
    AnswerStlsWhenDue();
  }

  // Answers a held STLS once its turn has come, and takes what was held
  // behind it; again for every STLS among that.
  void AnswerStlsWhenDue() {
    while (stlsWaiting_ && reason_.empty() && client_->StlsDue()) {
      if (StlsOffered()) {
        BeginTls();
        return;
      }
      const char* const refusal = startTls_ ? kStlsNotNow : kStlsRefusal;
      monitor_->Log("session " + std::to_string(session_->Id()) +
                    ": the client asked for STLS, answered -ERR" +
                    (!startTls_ ? std::string()
                     : tlsOn_   ? " (TLS is on already)"
                                : " (only CAPA and NOOP may come before it)"));
      // Placed in the dialogue as the STLS line's answer.
      if (!client_->Write(reinterpret_cast<const uint8_t*>(refusal), std::strlen(refusal))) {
        reason_ = "the client side is closed";
        return;
      }
      stlsWaiting_ = false;
      const std::string rest = std::move(held_);
      held_.clear();
      Process(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    }
  }

  // A STLS waits for its turn: the client is not read while as much as one
  // read is held behind it.
  bool Full(size_t readSize) const { return stlsWaiting_ && held_.size() >= readSize; }

 private:
  bool StlsOffered() const { return startTls_ && !tlsOn_ && !loginBegan_; }

  // Answers the held STLS "+OK" and makes the client's stream TLS.
  void BeginTls() {
    const std::string session = "session " + std::to_string(session_->Id());
    if (!held_.empty()) {
      reason_ =
          "the client sent commands behind its STLS, before TLS began (they would cross into TLS "
          "unprotected)";
      return;
    }
    monitor_->Log(session + ": the client asked for STLS, answered +OK");
    std::string error;
    if (!client_->StartTls(reinterpret_cast<const uint8_t*>(kStlsAccepted),
                           sizeof kStlsAccepted - 1, startTls_, &error)) {
      reason_ = "STLS with the client failed: " + error;
      return;
    }
    stlsWaiting_ = false;
    tlsOn_ = true;
  }

  // Places and passes on the client's bytes up to a STLS line; what follows
  // one is held.
  void Process(const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length && reason_.empty()) {
      if (stlsWaiting_) {
        held_.append(reinterpret_cast<const char*>(data) + done, length - done);
        return;
      }
      steps_.clear();
      done += watcher_.Feed(data + done, length - done, &steps_);
      for (const ClientCommandWatcher::Step& step : steps_) {
        if (reason_.empty()) {
          TakeStep(step);
        }
      }
    }
  }

  void TakeStep(const ClientCommandWatcher::Step& step) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(step.bytes.data());
    pop3::Pop3Dialogue::Command line = pop3::Pop3Dialogue::Command::kOther;
    switch (step.kind) {
      case ClientCommandWatcher::Step::Kind::kTooLong:
        reason_ = "the client's STLS line is longer than " +
                  std::to_string(ClientCommandWatcher::kMaxStlsLine) + " bytes";
        return;
      case ClientCommandWatcher::Step::Kind::kForward:
      case ClientCommandWatcher::Step::Kind::kMayBeStls:
        break;
    }
    if (!client_->ClientSent(bytes, step.bytes.size(), &line)) {
      reason_ = "the client sent what its dialogue cannot follow";
      return;
    }
    // Before the line goes on: no check of a message it leads to can come
    // sooner.
    if (std::string user = client_->ClientUserName(); user != user_) {
      session_->SetClientUser(user);
      user_ = std::move(user);
    }
    if (step.kind == ClientCommandWatcher::Step::Kind::kMayBeStls &&
        line == pop3::Pop3Dialogue::Command::kStls && client_->Following()) {
      stlsWaiting_ = true;  // never to the server
      return;
    }
    if (!loginBegan_ && client_->LoginBegan()) {
      // USER, AUTH and the like: a STLS now would come after the login began.
      loginBegan_ = true;
      client_->OfferStls(false);
    }
    if (!session_->Feed(SIDE_CLIENT, bytes, step.bytes.size())) {
      reason_ = "ended by the traffic monitor";
    }
  }

  monitor::TrafficMonitor* const monitor_;
  StreamSink* const client_;
  monitor::MonitorSession* const session_;
  const StartTls startTls_;
  std::string& reason_;
  // The client's stream is TLS (through STLS).
  bool tlsOn_ = false;
  // A command other than CAPA, NOOP and STLS has come.
  bool loginBegan_ = false;
  ClientCommandWatcher watcher_;
  std::vector<ClientCommandWatcher::Step> steps_;
  bool stlsWaiting_ = false;
  // What the client sent after a STLS that waits for its turn.
  std::string held_;
  // The user name last handed to the session.
  std::string user_;
};

}  // namespace

// An established session on an event loop. The loop tells it what is
// ready; it then runs a step on its strand (a pool thread), which reads what
// is there, feeds it to the session as the connection's thread used to, and
// arms again what it read. Its end (the session closed, the connection
// uncounted) happens on the strand too.
//
// Ownership: held by the proxy's relays_ until it has ended, then let go on
// its loop (EventLoop::Release); steps posted to the strand hold it too.
class SessionRelay final : public EventLoop::Watcher,
                           public std::enable_shared_from_this<SessionRelay> {
 public:
  SessionRelay(TcpProxy* proxy, std::shared_ptr<StreamSink> client,
               std::shared_ptr<StreamSink> server, std::shared_ptr<monitor::MonitorSession> session,
               std::shared_ptr<void> keep)
      : proxy_(proxy),
        loop_(proxy->loops_[proxy->nextLoop_++ % proxy->loops_.size()].get()),
        strand_(proxy->calls_->NewStrand()),
        client_(std::move(client)),
        server_(std::move(server)),
        session_(std::move(session)),
        keep_(std::move(keep)),
        readSize_(proxy->options_.readSize),
        intake_(proxy->monitor_, client_.get(), session_.get(), StartTls(), &reason_) {}

  // Joins the proxy's relays and begins: the greeting read before (a STLS
  // upstream's, the gate's) is fed first, then the sockets are watched.
  // False (nothing taken over) when the proxy stops meanwhile.
  bool Begin(const std::shared_ptr<SessionRelay>& self, const std::string& greeting) {
    {
      std::lock_guard<std::mutex> lock(proxy_->relaysMutex_);
      if (proxy_->relaysStopping_) {
        return false;
      }
      proxy_->relays_.push_back(self);
      self_ = std::prev(proxy_->relays_.end());
    }
    strand_->Post([self, greeting] { self->First(greeting); });
    return true;
  }

  // The proxy stops: the session ends at its next step.
  void Stop() {
    stopping_ = true;
    Schedule(kStop);
  }

  void OnEvents(uint32_t tag, uint32_t /*events*/) override { Schedule(1U << tag); }
  void OnDeadline() override {
    deadlineAt_.store(kNoDeadline);
    Schedule(kDeadline);
  }

 private:
  // What a step is to look at; descriptor tags are the low bits.
  enum : uint32_t {
    kClient = 0,  // tags
    kServer = 1,
    kStlsDue = 2,
    kStop = 1U << 3,  // bits only
    kDeadline = 1U << 4,
    kAgain = 1U << 5,
  };
  static constexpr int64_t kNoDeadline = INT64_MAX;

  ClientIntake::StartTls StartTls() {
    const ProxyOptions& options = proxy_->options_;
    if (options.clientStls == nullptr || options.clientTls != nullptr) {
      return {};
    }
    return [this, name = "session " + std::to_string(session_->Id())](int fd) {
      // The plain stream's descriptor closes once TLS is on; the duplicate
      // keeps the socket, so its watch is dropped here while it is open.
      if (clientFd_ >= 0) {
        loop_->Remove(clientFd_);
        clientFd_ = -1;
      }
      return proxy_->SecureClient(proxy_->options_.clientStls, fd, name, "STLS");
    };
  }

  void Schedule(uint32_t bits) {
    if (pending_.fetch_or(bits) == 0) {
      std::shared_ptr<SessionRelay> self = shared_from_this();
      strand_->Post([self] { self->Step(); });
    }
  }

  void First(const std::string& greeting) {
    try {
      // A STLS upstream's greeting was read before the handshake; it is the
      // session's first server chunk all the same.
      if (!greeting.empty() &&
          !session_->Feed(SIDE_SERVER, reinterpret_cast<const uint8_t*>(greeting.data()),
                          greeting.size())) {
        reason_ = "ended by the traffic monitor";
      }
    } catch (const std::exception& e) {
      reason_ = std::string("the proxy ran out of resources: ") + e.what();
    }
    if (reason_.empty() && stopping_.load()) {
      Stopping();
    }
    if (!reason_.empty()) {
      Finish();
      return;
    }
    std::string error;
    serverFd_ = server_->Stream().Fd();
    // Answers that reach the client from another thread (a check's end)
    // may make a held STLS due: a step looks at it. Held weakly: the sink
    // may outlive the relay.
    client_->WakeWhenStlsDue([weak = weak_from_this()] {
      if (std::shared_ptr<SessionRelay> relay = weak.lock()) {
        relay->Schedule(1U << kStlsDue);
      }
    });
    if (!loop_->Arm(serverFd_, EPOLLIN, &serverTarget_, true, &error)) {
      reason_ = error;
      Finish();
      return;
    }
    serverWatched_ = true;
    // The server's watch was just added; the client's is added here.
    Rearm(false, false);
  }

  void Stopping() {
    reason_ = "the proxy is stopping";
    client_->WriteIfStatusDue(monitor::kStoppingReply, monitor::SessionSink::DueFor::kAnyCommand);
  }

  // One turn of what the connection's thread did in its loop.
  void Step() {
    if (finished_) {
      return;
    }
    const uint32_t told = pending_.exchange(0);
    bool readServer = (told & (1U << kServer)) != 0;
    bool readClient = (told & (1U << kClient)) != 0;
    try {
      if ((told & kStop) != 0 || stopping_.load()) {
        Stopping();
      }
      if (reason_.empty() && (told & (1U << kStlsDue)) != 0) {
        // Answers reached the client (from a check's end, perhaps).
        intake_.AnswerStlsWhenDue();
      }
      for (int i = 0; i < 2 && reason_.empty(); ++i) {
        ConnectionStream& stream = i == 0 ? client_->Stream() : server_->Stream();
        if (i == 0) {
          // While a STLS waits with a full read held behind it, the client
          // is not read (its own socket buffers hold the rest).
          if (intake_.Full(readSize_)) {
            continue;
          }
          // Bytes a TLS stream already holds do not show on its socket.
          readClient = readClient || stream.Buffered();
          if (!readClient) {
            continue;
          }
        } else {
          readServer = readServer || stream.Buffered();
          if (!readServer) {
            continue;
          }
        }
        ReadFrom(i, &stream);
      }
      if (reason_.empty()) {
        // After the reads: bytes that came in by the deadline count. A side
        // that keeps sending does not hold the other's clock off.
        reason_ = session_->LivenessExpired();
      }
    } catch (const std::exception& e) {
      reason_ = std::string("the proxy ran out of resources: ") + e.what();
    }
    if (!reason_.empty()) {
      Finish();
      return;
    }
    Rearm(readClient, readServer);
  }

  void ReadFrom(int side, ConnectionStream* stream) {
    const char* const name = side == 0 ? "client" : "server";
    size_t received = 0;
    std::string error;
    // One read buffer per pool thread, not per session: what a step reads is
    // fed (or held by the intake) before the step returns, and an idle
    // session then holds no buffer at all.
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < readSize_) {
      buffer.resize(readSize_);
    }
    switch (stream->Read(buffer.data(), readSize_, &received, &error)) {
      case ConnectionStream::ReadResult::kData:
        break;
      case ConnectionStream::ReadResult::kNothing:
        return;
      case ConnectionStream::ReadResult::kEnd:
        reason_ = std::string("the ") + name + " closed the connection";
        return;
      case ConnectionStream::ReadResult::kError:
        reason_ = std::string("the ") + name + " connection failed: " + error;
        return;
    }
    if (side == 1) {
      if (!session_->Feed(SIDE_SERVER, buffer.data(), received)) {
        reason_ = "ended by the traffic monitor";
      }
      // The answers it wrote may have made a held STLS due.
      intake_.AnswerStlsWhenDue();
      return;
    }
    intake_.Take(buffer.data(), received);
  }

  // Watches again what the step read (or what was never watched), unless
  // bytes already wait (TLS), which gets a step of its own; and sets the
  // liveness deadline.
  void Rearm(bool client, bool server) {
    std::string error;
    bool again = false;
    ConnectionStream& clientStream = client_->Stream();
    const bool clientPaused = intake_.Full(readSize_);
    if (clientFd_ < 0) {
      // First, or after STLS made the client's stream TLS.
      clientFd_ = clientStream.Fd();
      clientArmed_ = false;
      clientAdded_ = false;
    }
    if (!clientPaused && (client || !clientArmed_)) {
      if (clientStream.Buffered()) {
        again = true;
        clientArmed_ = false;
      } else if (!loop_->Arm(clientFd_, EPOLLIN, &clientTarget_, !clientAdded_, &error)) {
        reason_ = error;
      } else {
        clientAdded_ = true;
        clientArmed_ = true;
      }
    } else if (clientPaused && client) {
      clientArmed_ = false;
    }
    if (server && reason_.empty()) {
      if (server_->Stream().Buffered()) {
        again = true;
      } else if (!loop_->Arm(serverFd_, EPOLLIN, &serverTarget_, false, &error)) {
        reason_ = error;
      }
    }
    if (!reason_.empty()) {
      Finish();
      return;
    }
    const monitor::LivenessClock::Duration remaining = session_->LivenessRemaining();
    if (remaining != monitor::LivenessClock::Duration::max()) {
      const auto when =
          EventLoop::Clock::now() + std::chrono::duration_cast<EventLoop::Clock::duration>(
                                        std::max(remaining, monitor::LivenessClock::Duration(1)));
      const int64_t at = when.time_since_epoch().count();
      // Only an earlier deadline needs another wake-up: a later one is set
      // again when the one set comes.
      if (at < deadlineAt_.load()) {
        deadlineAt_.store(at);
        loop_->WakeAt(when, weak_from_this());
      }
    }
    if (again) {
      Schedule(kAgain);
    }
  }

  // The session's end, as the connection's thread ended it.
  void Finish() {
    finished_ = true;
    if (clientFd_ >= 0 && clientAdded_) {
      loop_->Remove(clientFd_);
    }
    if (serverWatched_) {
      loop_->Remove(serverFd_);
    }
    session_->Close(reason_);
    const std::shared_ptr<ProxyCounters>& counters = proxy_->options_.counters;
    if (counters != nullptr) {
      --counters->sessionsOpen;
    }
    monitor::TrafficMonitor* const monitor = proxy_->monitor_;
    if (monitor->Options().relayUnclaimed) {
      monitor->Log("session " + std::to_string(session_->Id()) +
                   (session_->Claimer() != nullptr
                        ? ": claimed by a protocol handler"
                        : ": never claimed by a protocol handler, relayed as it came"));
    }
    keep_.reset();
    proxy_->UncountConnection();
    proxy_->RelayEnded(this);
  }

  friend class TcpProxy;

  TcpProxy* const proxy_;
  EventLoop* const loop_;
  const std::shared_ptr<SerialCalls::Strand> strand_;
  const std::shared_ptr<StreamSink> client_;
  const std::shared_ptr<StreamSink> server_;
  const std::shared_ptr<monitor::MonitorSession> session_;
  std::shared_ptr<void> keep_;
  const EventLoop::Target clientTarget_{this, kClient};
  const EventLoop::Target serverTarget_{this, kServer};
  // Set on the loop's thread (and by Stop), taken by the steps.
  std::atomic<uint32_t> pending_{0};
  std::atomic<bool> stopping_{false};
  // The liveness wake-up asked of the loop (its clock's count), or none.
  std::atomic<int64_t> deadlineAt_{kNoDeadline};
  // The strand's alone (the steps run one at a time), from here on.
  const size_t readSize_;
  std::string reason_;
  ClientIntake intake_;
  int clientFd_ = -1;
  bool clientAdded_ = false;
  bool clientArmed_ = false;
  int serverFd_ = -1;
  bool serverWatched_ = false;
  bool finished_ = false;
  // Where it is in the proxy's relays_; set by Begin.
  std::list<std::shared_ptr<SessionRelay>>::iterator self_;
};

bool TcpProxy::ServeSession(std::unique_ptr<ConnectionStream> clientStream,
                            std::unique_ptr<ConnectionStream> serverStream, const ClientEnds& ends,
                            const std::string& upstream, const std::string& greeting,
                            std::shared_ptr<void> keep) {
  // From here on the sinks own the streams; each keeps the counters alive
  // for its byte count (the monitor may hold a sink past the proxy).
  const std::shared_ptr<ProxyCounters>& counters = options_.counters;
  std::shared_ptr<std::atomic<uint64_t>> toClient;
  std::shared_ptr<std::atomic<uint64_t>> toServer;
  if (counters != nullptr) {
    toClient = std::shared_ptr<std::atomic<uint64_t>>(counters, &counters->bytesToClient);
    toServer = std::shared_ptr<std::atomic<uint64_t>>(counters, &counters->bytesToServer);
  }
  auto client = std::make_shared<StreamSink>(std::move(clientStream), StreamSink::Side::kClient,
                                             std::move(toClient));
  auto server = std::make_shared<StreamSink>(std::move(serverStream), StreamSink::Side::kServer,
                                             std::move(toServer));
  // The client's process is looked up only when a check asks for it.
  monitor::ClientProcessLookup lookup;
  // Asked once: whether this process may read other users' descriptors
  // does not change while it runs.
  static const bool othersSearchable = SocketOwnerFinder::Live().OthersUnsearchable().empty();
  if (options_.findClientProcess && (!ends.findProcess || !othersSearchable)) {
    NoteProcessLookupSkipped(monitor_, !ends.findProcess);
  } else if (ends.findProcess) {
    lookup = [address = ends.address, connectedTo = ends.connectedTo] {
      return SocketOwnerFinder::Live().Find(address, connectedTo);
    };
  }
  const std::string name = "client " + ends.Name();
  std::shared_ptr<monitor::MonitorSession> session;
  {
    std::lock_guard<std::mutex> open(openMutex_);
    if (!opening_) {
      monitor_->Log(name + ": turned away, the proxy is stopping");
      return false;
    }
    session = monitor_->OpenSession(client, server, 0, std::move(lookup));
  }
  if (session == nullptr) {
    monitor_->Log(monitor::LogLevel::kWarning, name + ": no session could be opened");
    return false;
  }
  // Before the first chunk: no check of this session can come sooner.
  session->SetRoute(options_.route);
  session->SetClientAddress(ends.Name());
  // Bytes toward the client that its dialogue cannot place end the session
  // (fail closed), but for an unclaimed one relayed as it came: no POP3
  // need be seen there. The sink holds the session weakly.
  client->OnUnplaced(
      [relayUnclaimed = monitor_->Options().relayUnclaimed,
       weak = std::weak_ptr<monitor::MonitorSession>(session)](const std::string& why) {
        const std::shared_ptr<monitor::MonitorSession> held = weak.lock();
        if (held == nullptr) {
          return false;
        }
        if (relayUnclaimed && held->Claimer() == nullptr) {
          return true;
        }
        held->Abort(why);
        return false;
      });
  monitor_->Log("session " + std::to_string(session->Id()) +
                (options_.name.empty() ? std::string() : " (route " + options_.name + ")") + ": " +
                name + " connected to " + upstream);
  if (counters != nullptr) {
    ++counters->sessionsOpened;
    ++counters->sessionsOpen;
  }

  auto relay = std::make_shared<SessionRelay>(this, std::move(client), std::move(server),
                                              std::move(session), std::move(keep));
  return relay->Begin(relay, greeting);
}

bool TcpProxy::StartLoops(std::string* error) {
  if (calls_ != nullptr) {
    return true;
  }
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  const size_t loops = options_.eventLoops != 0 ? options_.eventLoops : cores;
  try {
    auto calls = std::make_unique<SerialCalls>(
        SerialCalls::Options{.workers = cores, .most = std::max(options_.mostCallThreads, cores)});
    if (!calls->Start(error)) {
      return false;
    }
    for (size_t i = 0; i < loops; ++i) {
      auto loop = std::make_unique<EventLoop>();
      if (!loop->Start(error)) {
        return false;
      }
      loops_.push_back(std::move(loop));
    }
    calls_ = std::move(calls);
  } catch (const std::exception& e) {
    *error = std::string("cannot start the event loops: ") + e.what();
    loops_.clear();
    return false;
  }
  return true;
}

void TcpProxy::RelayEnded(SessionRelay* relay) {
  std::lock_guard<std::mutex> lock(relaysMutex_);
  // Let go on its loop, once the events it may still be told have been;
  // posted before it leaves relays_, so that Stop, which stops the loops
  // once no relay is left, finds the release already posted.
  relay->loop_->Release(std::move(*relay->self_));
  relays_.erase(relay->self_);
  relaysEnded_.notify_all();
}

void TcpProxy::EndRelays() {
  std::unique_lock<std::mutex> lock(relaysMutex_);
  relaysStopping_ = true;
  for (const std::shared_ptr<SessionRelay>& relay : relays_) {
    relay->Stop();
  }
  relaysEnded_.wait(lock, [this] { return relays_.empty(); });
}

void TcpProxy::ConnectionFinished(Connection* connection) {
  finished_.splice(finished_.end(), connections_, connection->self);
  connectionFinished_.notify_all();
}

void TcpProxy::ReapLoop() {
  std::unique_lock<std::mutex> lock(connectionsMutex_);
  for (;;) {
    connectionFinished_.wait(lock, [this] { return !finished_.empty() || !reaping_; });
    if (!reaping_) {
      return;  // Stop joins the rest
    }
    std::list<std::unique_ptr<Connection>> ended;
    ended.splice(ended.end(), finished_);
    lock.unlock();
    // Each thread has moved itself here as its last step: the joins are
    // short.
    for (const std::unique_ptr<Connection>& connection : ended) {
      connection->thread.join();
    }
    ended.clear();
    lock.lock();
  }
}

void TcpProxy::JoinAllConnections() {
  std::unique_lock<std::mutex> lock(connectionsMutex_);
  reaping_ = false;
  connectionFinished_.notify_all();
  for (Connection* const connection : parked_) {
    connection->handedOver.notify_one();
  }
  if (reaper_.joinable()) {
    lock.unlock();
    reaper_.join();
    lock.lock();
  }
  // The sessions were told to stop; every thread ends and moves itself to
  // finished_.
  for (;;) {
    connectionFinished_.wait(lock, [this] { return !finished_.empty() || connections_.empty(); });
    if (finished_.empty()) {
      return;
    }
    std::list<std::unique_ptr<Connection>> ended;
    ended.splice(ended.end(), finished_);
    lock.unlock();
    for (const std::unique_ptr<Connection>& connection : ended) {
      connection->thread.join();
    }
    ended.clear();
    lock.lock();
  }
}

}  // namespace net
