#include "app/metrics_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/http_request.h"
#include "net/socket_util.h"

namespace app {

struct MetricsServer::Connection {
  using Clock = std::chrono::steady_clock;

  // Takes `socket` over (it closes with the connection).
  Connection(framework::ScopedFd socket, std::chrono::milliseconds timeout)
      : owned(std::move(socket)), fd(owned.get()), deadline(Clock::now() + timeout) {}

  const framework::ScopedFd owned;
  const int fd;
  const Clock::time_point deadline;
  std::string received;
  std::string answer;  // empty while the head is read
  size_t written = 0;
};

MetricsServer::MetricsServer(Render render, LogFunction log, Limits limits, AcceptFunction accept)
    : render_(std::move(render)),
      log_(std::move(log)),
      limits_(limits),
      accept_(accept ? std::move(accept) : [](int listenFd) {
        return accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      }) {}

MetricsServer::~MetricsServer() { Stop(); }

HostError MetricsServer::Bind(const std::string& address, std::string* error) {
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (listenFd_.open()) {
    *error = "the metrics endpoint already listens";
    return ERR_UNEXPECTED;
  }
  return BindLocked(address, error);
}

HostError MetricsServer::BindLocked(const std::string& address, std::string* error) {
  net::SocketAddress resolved;
  if (HostFailed(net::ResolveAddress(address, true, &resolved, error))) {
    *error = "bad --metrics: " + *error;
    return ERR_BAD_PARAMETER;
  }
  listenFd_.Reset(net::ListenOn(resolved, error));
  if (!listenFd_.open()) {
    *error = "metrics: " + *error;
    return ERR_NOT_AVAILABLE;
  }
  fcntl(listenFd_.get(), F_SETFL, fcntl(listenFd_.get(), F_GETFL) | O_NONBLOCK);
  net::SocketAddress bound;
  port_ = HostSucceeded(net::LocalAddressOf(listenFd_.get(), &bound)) ? bound.Port() : 0;
  return ERR_OK;
}

HostError MetricsServer::Start(const std::string& address, std::string* error) {
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (thread_.joinable()) {
    *error = "the metrics endpoint already serves";
    return ERR_UNEXPECTED;
  }
  if (!listenFd_.open()) {
    if (const HostError rc = BindLocked(address, error); HostFailed(rc)) {
      return rc;
    }
  }
  if (!stop_.Open()) {
    *error = std::string("metrics: cannot make an event: ") + std::strerror(errno);
    listenFd_.Close();
    return ERR_NO_MEMORY;
  }
  try {
    thread_ = std::thread(&MetricsServer::Loop, this);
  } catch (const std::exception& e) {
    *error = std::string("metrics: cannot start its thread: ") + e.what();
    listenFd_.Close();
    stop_.Close();
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

void MetricsServer::Stop() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (thread_.joinable()) {
    stop_.Signal();
    thread_.join();
  }
  listenFd_.Close();
  stop_.Close();
}

bool MetricsServer::OnReadable(Connection* connection) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = recv(connection->fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    if (got <= 0) {
      return false;  // closed before its head was whole, or failed
    }
    connection->received.append(buffer, static_cast<size_t>(got));
    // Reading stops past the limit, so received holds at most 8192 + 4096 bytes.
    if (connection->received.size() > kMaxRequestHead) {
      break;
    }
  }
  HttpRequestHead head;
  const HttpHeadStatus status = ParseHttpRequestHead(connection->received, kMaxRequestHead, &head);
  if (status != HttpHeadStatus::kIncomplete) {
    // A non-empty answer is what moves the connection on to writing. render runs here, on the one
    // thread, so every other connection waits while it does.
    connection->answer = HttpResponseFor(status, head, render_);
    connection->received.clear();
  }
  return true;
}

// True means the socket's buffer is full and the rest waits for POLLOUT, with written marking
// where to go on. False, for success and failure alike, makes Loop drop the connection.
bool MetricsServer::OnWritable(Connection* connection) {
  while (connection->written < connection->answer.size()) {
    const ssize_t sent =
        send(connection->fd, connection->answer.data() + connection->written,
             connection->answer.size() - connection->written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    }
    if (sent <= 0) {
      return false;
    }
    connection->written += static_cast<size_t>(sent);
  }
  // All of it: no more from this side (the peer reads to the end).
  shutdown(connection->fd, SHUT_WR);
  return false;
}

void MetricsServer::AcceptAll(std::list<std::unique_ptr<Connection>>* connections,
                              net::AcceptBackoff* backoff) {
  std::string line;
  for (;;) {
    framework::ScopedFd fd(accept_(listenFd_.get()));
    if (!fd.open()) {
      if (backoff->Failed(errno, "metrics", &line) && !line.empty()) {
        log_(framework::LogLevel::kWarning, line);
      }
      return;
    }
    backoff->Accepted("metrics", &line);
    if (!line.empty()) {
      log_(line);
    }
    if (connections->size() >= limits_.maxConnections) {
      continue;  // too many at once: this one is closed unserved
    }
    try {
      connections->push_back(std::make_unique<Connection>(std::move(fd), limits_.timeout));
    } catch (const std::exception&) {
      // Not served; `fd` (or the connection made of it) closes it.
    }
  }
}

void MetricsServer::Loop() {
  std::list<std::unique_ptr<Connection>> connections;
  std::vector<pollfd> fds;
  net::AcceptBackoff backoff(limits_.acceptPause);
  // While descriptors or memory are short the listener is not polled until
  // this time (it stays readable with the connection in the backlog).
  auto listenerPausedUntil = Connection::Clock::time_point::min();
  for (;;) {
    const bool listening = Connection::Clock::now() >= listenerPausedUntil;
    fds.clear();
    fds.push_back({stop_.fd(), POLLIN, 0});
    // A negative descriptor is left out by poll.
    fds.push_back({listening ? listenFd_.get() : -1, POLLIN, 0});
    auto nearest = listening ? Connection::Clock::time_point::max() : listenerPausedUntil;
    for (const std::unique_ptr<Connection>& connection : connections) {
      fds.push_back(
          {connection->fd, static_cast<short>(connection->answer.empty() ? POLLIN : POLLOUT), 0});
      nearest = std::min(nearest, connection->deadline);
    }
    int timeout = -1;
    if (nearest != Connection::Clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(nearest - Connection::Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 1000));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log_(framework::LogLevel::kError,
           std::string("metrics: waiting failed: ") + std::strerror(errno) + "; endpoint closed");
      return;
    }
    if (fds[0].revents != 0) {
      return;
    }
    // The connections first: fds[2 + i] belongs to the i-th of them.
    size_t index = 2;
    const auto now = Connection::Clock::now();
    for (auto it = connections.begin(); it != connections.end(); ++index) {
      Connection* connection = it->get();
      const short events = fds[index].revents;
      bool keep = now < connection->deadline;
      if (keep && events != 0) {
        if (connection->answer.empty()) {
          keep = (events & (POLLIN | POLLHUP | POLLERR)) != 0 ? OnReadable(connection) : true;
          if (keep && !connection->answer.empty()) {
            keep = OnWritable(connection);
          }
        } else {
          keep = (events & POLLERR) == 0 && OnWritable(connection);
        }
      }
      it = keep ? std::next(it) : connections.erase(it);
    }
    if (listening && (fds[1].revents & POLLIN) != 0) {
      AcceptAll(&connections, &backoff);
      if (backoff.InEpisode()) {
        listenerPausedUntil = Connection::Clock::now() + backoff.Pause();
      }
    }
  }
}

}  // namespace app
