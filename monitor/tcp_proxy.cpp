/*
 * Relays each accepted client to the upstream server on a thread of its own. An accepting thread
 * starts the connection threads; each one connects upstream, opens a monitored session and feeds
 * it whatever poll reports on either socket until one side ends. Bytes going out are written by
 * the session through the two sinks, not by the reading loop. Two eventfds carry the stop
 * requests, one for accepting and one for the sessions, and shutdown uses them in that order so
 * that no connection is added while the threads are being joined.
 */
#include "monitor/tcp_proxy.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "monitor/socket_owner.h"

namespace monitor {
namespace {

// Told to a client whose upstream server cannot be reached.
constexpr char kUpstreamUnreachableReply[] = "-ERR pop3guard cannot reach the mail server\r\n";

// One side of a connection as a session sink. Owns the descriptor and
// closes it when the last holder lets go; Close only shuts the socket down,
// which also wakes the connection's reading thread.
class SocketSink final : public SessionSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  // Closing waits for the destructor because ReadLoop polls the raw descriptor while ServeSession
  // holds the sink; an earlier close could let the number be reused for another socket.
  ~SocketSink() override { close(fd_); }
  SocketSink(const SocketSink&) = delete;
  SocketSink& operator=(const SocketSink&) = delete;

  int Fd() const { return fd_; }

  // SessionSink
  bool Write(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (closed_.load()) {
      return false;
    }
    if (!SendAll(fd_, data, length)) {
      // Part of the data may already have gone out, so nothing more may follow it on this socket.
      Close();
      return false;
    }
    return true;
  }
  void Close() override {
    // Takes no writeMutex_: Write calls this while holding it, and another thread must be able to
    // break off a send that is stuck. The exchange makes shutdown run once.
    if (!closed_.exchange(true)) {
      shutdown(fd_, SHUT_RDWR);
    }
  }

 private:
  const int fd_;
  std::mutex writeMutex_;
  std::atomic<bool> closed_{false};
};

// Nothing reads the eventfd back, so after one signal it stays readable for every thread that
// polls it, now or later.
void Signal(int eventFd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(eventFd, &one, sizeof one);
}

}  // namespace

TcpProxy::TcpProxy(TrafficMonitor* monitor, ProxyOptions options)
    : monitor_(monitor), options_(std::move(options)) {
  acceptStopFd_ = eventfd(0, EFD_CLOEXEC);
  sessionStopFd_ = eventfd(0, EFD_CLOEXEC);
}

TcpProxy::~TcpProxy() {
  Stop();
  if (acceptStopFd_ >= 0) {
    close(acceptStopFd_);
  }
  if (sessionStopFd_ >= 0) {
    close(sessionStopFd_);
  }
}

HostError TcpProxy::Start(std::string* error) {
  std::lock_guard<std::mutex> stop(stopMutex_);
  if (acceptStopFd_ < 0 || sessionStopFd_ < 0) {
    *error = "cannot make the proxy's events: " + std::string(std::strerror(errno));
    return ERR_NO_MEMORY;
  }
  if (listenFd_ >= 0) {
    *error = "the proxy is already listening";
    return ERR_UNEXPECTED;
  }
  listenFd_ = ListenOn(options_.listen, error);
  if (listenFd_ < 0) {
    return ERR_NOT_AVAILABLE;
  }
  SocketAddress bound;
  // With port 0 the system picks the port, so the real one is read back from the socket.
  if (HostSucceeded(LocalAddressOf(listenFd_, &bound))) {
    listenPort_ = bound.Port();
  }
  try {
    acceptThread_ = std::thread(&TcpProxy::AcceptLoop, this);
  } catch (const std::exception& e) {
    close(listenFd_);
    // Reset so that a later Start is not refused as already listening.
    listenFd_ = -1;
    *error = std::string("cannot start the accepting thread: ") + e.what();
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

HostError TcpProxy::CheckUpstream(std::string* error) const {
  std::string reason;
  const int fd = ConnectTo(options_.upstream, options_.connectTimeoutMs, -1, &reason);
  if (fd < 0) {
    *error = "cannot reach the upstream server " + options_.upstream.ToString() + ": " + reason;
    return ERR_NOT_AVAILABLE;
  }
  close(fd);
  return ERR_OK;
}

// Clearing opening_ under openMutex_ waits out a session that is just being opened. The accepting
// thread is joined before listenFd_ is closed, since it uses that descriptor without a lock.
void TcpProxy::StopAccepting() {
  std::lock_guard<std::mutex> stop(stopMutex_);
  {
    std::lock_guard<std::mutex> open(openMutex_);
    opening_ = false;
  }
  if (acceptThread_.joinable()) {
    Signal(acceptStopFd_);
    acceptThread_.join();
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
  }
}

void TcpProxy::Stop() {
  // Called before stopMutex_ is taken here, because it locks that same non-recursive mutex itself.
  StopAccepting();
  std::lock_guard<std::mutex> stop(stopMutex_);
  if (sessionStopFd_ >= 0) {
    Signal(sessionStopFd_);
  }
  ReapFinished(true);
}

size_t TcpProxy::ActiveConnections() const { return active_.load(); }

void TcpProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {acceptStopFd_, POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      monitor_->Log(std::string("accepting stopped: ") + std::strerror(errno));
      return;
    }
    // Checked before the listener, so a client still waiting in the queue is not accepted once a
    // stop is requested.
    if (fds[1].revents != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    const int clientFd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (clientFd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        monitor_->Log(std::string("cannot accept a client: ") + std::strerror(errno));
        // Give running sessions a moment to free descriptors.
        pollfd pause = {acceptStopFd_, POLLIN, 0};
        // The waiting client keeps listenFd_ readable, so without this pause the loop would spin.
        // Polling acceptStopFd_ lets a stop cut the 100 ms short.
        poll(&pause, 1, 100);
      }
      continue;
    }
    ReapFinished(false);
    // Held until the thread is stored, so that ReapFinished cannot see an entry marked done whose
    // thread member is not set yet.
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    try {
      connections_.push_back(std::make_unique<Connection>());
      Connection* connection = connections_.back().get();
      connection->thread = std::thread(&TcpProxy::RunConnection, this, clientFd, connection);
    } catch (const std::exception& e) {
      // If the entry itself could not be added, the last one belongs to an earlier client and has
      // a joinable thread, so it stays. Only an entry whose thread failed to start is removed.
      if (!connections_.empty() && !connections_.back()->thread.joinable()) {
        connections_.pop_back();
      }
      close(clientFd);
      monitor_->Log(std::string("cannot serve a client: ") + e.what());
    }
  }
}

void TcpProxy::RunConnection(int clientFd, Connection* connection) {
  ++active_;
  try {
    SocketAddress peer;
    PeerAddressOf(clientFd, &peer);
    TuneConnectedSocket(clientFd, options_.sendTimeoutMs);
    std::string error;
    const int serverFd =
        ConnectTo(options_.upstream, options_.connectTimeoutMs, sessionStopFd_, &error);
    if (serverFd < 0) {
      monitor_->Log("client " + peer.ToString() + ": cannot reach the upstream server " +
                    options_.upstream.ToString() + ": " + error);
      SendAll(clientFd, reinterpret_cast<const uint8_t*>(kUpstreamUnreachableReply),
              sizeof kUpstreamUnreachableReply - 1);
      // No sink owns the descriptor on this path, so it is closed by hand.
      close(clientFd);
    } else {
      TuneConnectedSocket(serverFd, options_.sendTimeoutMs);
      ServeSession(clientFd, serverFd, peer);
    }
  } catch (const std::exception& e) {
    // Only allocation can throw here; the sinks have closed what they own.
    monitor_->Log(std::string("a connection failed: ") + e.what());
  }
  --active_;
  // Set last, so that a reaper joining this thread hardly waits; the entry is freed only after the
  // join.
  connection->done.store(true);
}

void TcpProxy::ServeSession(int clientFd, int serverFd, const SocketAddress& peer) {
  // From here on the sinks own the descriptors.
  auto client = std::make_shared<SocketSink>(clientFd);
  auto server = std::make_shared<SocketSink>(serverFd);
  uint32_t clientProcess = 0;
  if (options_.findClientProcess && peer.IsLoopback()) {
    SocketAddress local;
    if (HostSucceeded(LocalAddressOf(clientFd, &local))) {
      clientProcess = FindSocketOwnerPid(peer, local);
    }
  }
  std::shared_ptr<MonitorSession> session;
  {
    // Held across OpenSession, so StopAccepting returns either after the session is open or before
    // this check, which then turns the client away.
    std::lock_guard<std::mutex> open(openMutex_);
    if (!opening_) {
      monitor_->Log("client " + peer.ToString() + ": turned away, the proxy is stopping");
      return;
    }
    session = monitor_->OpenSession(client, server, clientProcess);
  }
  if (session == nullptr) {
    monitor_->Log("client " + peer.ToString() + ": no session could be opened");
    return;
  }
  monitor_->Log("session " + std::to_string(session->Id()) + ": client " + peer.ToString() +
                " (process " + std::to_string(clientProcess) + ") connected to " +
                options_.upstream.ToString());

  std::string reason;
  try {
    ReadLoop(clientFd, serverFd, session.get(), &reason);
  } catch (const std::exception& e) {
    reason = std::string("the proxy ran out of resources: ") + e.what();
  }
  // Does nothing if the monitor has already ended the session; the first reason stands.
  session->Close(reason);
}

// Expects *end to be empty on entry, as the loop runs only while it is. One buffer serves both
// sides because each Feed returns before the next recv. With 65536-byte reads, 150000 queued bytes
// can arrive as chunks of 65536, 65536 and 18928.
void TcpProxy::ReadLoop(int clientFd, int serverFd, MonitorSession* session, std::string* end) {
  std::vector<uint8_t> buffer(options_.readSize);
  std::string& reason = *end;
  while (reason.empty()) {
    pollfd fds[3] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}, {sessionStopFd_, POLLIN, 0}};
    const int ready = poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      reason = std::string("waiting for data failed: ") + std::strerror(errno);
      break;
    }
    if (fds[2].revents != 0) {
      reason = "the proxy is stopping";
      break;
    }
    for (int i = 0; i < 2 && reason.empty(); ++i) {
      // Hang-ups and errors count as well as data: recv then returns 0 or fails, which supplies
      // the reason.
      if (fds[i].revents == 0) {
        continue;
      }
      const int32_t side = i == 0 ? SIDE_CLIENT : SIDE_SERVER;
      const char* const name = i == 0 ? "client" : "server";
      const ssize_t received = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (received > 0) {
        if (!session->Feed(side, buffer.data(), static_cast<size_t>(received))) {
          reason = "ended by the traffic monitor";
        }
      } else if (received == 0) {
        reason = std::string("the ") + name + " closed the connection";
      } else if (errno != EINTR && errno != EAGAIN) {
        // EINTR and EAGAIN leave the reason empty, so the loop polls again.
        reason = std::string("the ") + name + " connection failed: " + std::strerror(errno);
      }
    }
  }
}

// Entries are moved out under the lock and joined after it is released, so a slow join does not
// block the list. With `all` set, running connections are waited for too, so sessionStopFd_ must
// be signalled first.
void TcpProxy::ReapFinished(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Taken before the splice, after which `it` belongs to the other list.
      auto next = std::next(it);
      if (all || (*it)->done.load()) {
        finished.splice(finished.end(), connections_, it);
      }
      it = next;
    }
  }
  for (const std::unique_ptr<Connection>& connection : finished) {
    if (connection->thread.joinable()) {
      connection->thread.join();
    }
  }
}

}  // namespace monitor
