#include "app/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "framework/scoped_fd.h"

namespace app {
namespace {

constexpr int kBacklog = 8;
// What is read and dropped of a client's bytes after its answer, at most.
constexpr size_t kMaxDrained = 64 * 1024;
constexpr char kSocketName[] = "control.sock";
constexpr char kServiceRuntimeFolder[] = "/run/pop3guard";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// `path` as a unix socket address; false when it does not fit.
bool AddressOf(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    return false;
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// Connects a new stream socket to `address`: the descriptor, or -1 with
// errno. Non-blocking: a listener whose backlog is full answers EAGAIN at
// once. Else the connection waits at most `timeout` for room in it, and so
// do its sends and reads later.
int ConnectTo(const sockaddr_un& address, bool nonBlocking, std::chrono::milliseconds timeout) {
  framework::ScopedFd fd(
      socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.open()) {
    return -1;
  }
  const timeval wait = {static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    fd.Close();
    errno = saved;
    return -1;
  }
  return fd.Release();
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60 * 60 * 1000));
}

}  // namespace

ControlServer::ControlServer(Handler handler, LogFunction log, Limits limits)
    : handler_(std::move(handler)), log_(std::move(log)), limits_(limits) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Open(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!AddressOf(path, &address)) {
    *error = "control: the path must be 1 to " + std::to_string(sizeof address.sun_path - 1) +
             " bytes long: " + path;
    return false;
  }
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = "control: " + path + " exists and is not a socket; it is left as it is";
      return false;
    }
    const framework::ScopedFd other(ConnectTo(address, true, limits_.timeout));
    if (other.open() || errno == EAGAIN) {
      *error = "control: " + path + " is the socket of a process that is running";
      return false;
    }
    if (errno != ECONNREFUSED && errno != ENOENT) {
      *error = Errno("control: cannot tell whether " + path + " is in use");
      return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = Errno("control: cannot remove the stale socket " + path);
      return false;
    }
    log_(framework::LogLevel::kInfo, "control: replaced the stale socket " + path);
  }
  framework::ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.open()) {
    *error = Errno("control: cannot make a socket");
    return false;
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = Errno("control: cannot bind " + path);
    return false;
  }
  // Before listen: until then a connection is refused, so no one connects
  // while the mode is still the umask's.
  struct stat made {};
  if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || lstat(path.c_str(), &made) != 0 ||
      listen(fd.get(), kBacklog) != 0) {
    *error = Errno("control: cannot listen on " + path);
    unlink(path.c_str());
    return false;
  }
  path_ = path;
  inode_ = made.st_ino;
  listenFd_ = std::move(fd);
  return true;
}

bool ControlServer::GiveTo(uid_t uid, gid_t gid, std::string* error) {
  if (lchown(path_.c_str(), uid, gid) != 0) {
    *error = Errno("control: cannot give " + path_ + " to uid " + std::to_string(uid));
    return false;
  }
  return true;
}

bool ControlServer::Start(std::string* error) {
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (!stop_.Open(true)) {
    *error = Errno("control: cannot make an event");
    return false;
  }
  try {
    thread_ = std::thread(&ControlServer::Loop, this);
  } catch (const std::exception& e) {
    *error = std::string("control: cannot start its thread: ") + e.what();
    return false;
  }
  return true;
}

void ControlServer::Stop() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (thread_.joinable()) {
    stop_.Signal();
    thread_.join();
  }
  if (listenFd_.open()) {
    listenFd_.Close();
    // Only the socket this server made: another process may have made its
    // own there since (it would have found this one answering, though).
    struct stat now {};
    if (lstat(path_.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_ino == inode_) {
      unlink(path_.c_str());
    }
  }
  stop_.Close();
}

bool ControlServer::WaitFor(int fd, short events,
                            std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_.fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0 || (fds[1].revents & POLLIN) != 0) {
      return false;
    }
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

void ControlServer::Loop() {
  const auto never = std::chrono::steady_clock::time_point::max();
  while (WaitFor(listenFd_.get(), POLLIN, never)) {
    const int fd = accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        // Out of descriptors: leave the backlog alone for a moment.
        pollfd stop = {stop_.fd(), POLLIN, 0};
        if (poll(&stop, 1, 100) > 0) {
          return;
        }
      }
      continue;
    }
    const framework::ScopedFd connection(fd);
    Serve(connection.get());
  }
}

void ControlServer::Serve(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
      !PeerAllowed(peer.uid, geteuid())) {
    const std::string who =
        "uid " + (length == sizeof peer ? std::to_string(peer.uid) : std::string("unknown"));
    log_(framework::LogLevel::kWarning, "control: refused a connection of " + who + " (only uid " +
                                            std::to_string(geteuid()) + " and root may use " +
                                            path_ + ")");
    // Nothing it sent is looked at.
    Answer(fd, ControlError(who + " may not use this socket"));
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + limits_.timeout;
  std::string received;
  ControlCommand command = ControlCommand::kStatus;
  ControlParse parsed = ControlParse::kIncomplete;
  while (parsed == ControlParse::kIncomplete) {
    if (!WaitFor(fd, POLLIN, deadline)) {
      log_(framework::LogLevel::kInfo, "control: a request did not come within the time-out");
      return;
    }
    char buffer[kMaxControlRequest];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    if (got <= 0) {
      return;  // gone before its request was whole
    }
    received.append(buffer, static_cast<size_t>(got));
    parsed = ParseControlRequest(received, &command);
  }
  std::string answer;
  switch (parsed) {
    case ControlParse::kTooLong:
      answer = ControlError("the request is longer than " + std::to_string(kMaxControlRequest) +
                            " bytes");
      break;
    case ControlParse::kUnknown:
      answer = ControlError("unknown request (status or reload)");
      break;
    case ControlParse::kComplete:
    case ControlParse::kIncomplete:
      answer = handler_(command);
      break;
  }
  Answer(fd, answer);
}

void ControlServer::Answer(int fd, const std::string& answer) {
  const auto deadline = std::chrono::steady_clock::now() + limits_.timeout;
  size_t written = 0;
  while (written < answer.size()) {
    const ssize_t sent =
        send(fd, answer.data() + written, answer.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      written += static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) {
        return;
      }
    } else {
      return;
    }
  }
  // The answer's end, then what the client sent beyond its request is read
  // and dropped until it closes: a unix socket closed with bytes unread
  // resets the peer, which may then lose the answer.
  shutdown(fd, SHUT_WR);
  size_t drained = 0;
  while (drained < kMaxDrained && WaitFor(fd, POLLIN, deadline)) {
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    }
    if (got <= 0) {
      return;
    }
    drained += static_cast<size_t>(got);
  }
}

bool SendControlRequest(const std::string& path, ControlCommand command,
                        std::chrono::milliseconds timeout, std::string* answer,
                        std::string* error) {
  sockaddr_un address;
  if (!AddressOf(path, &address)) {
    *error = "the control socket's path is too long: " + path;
    return false;
  }
  const framework::ScopedFd fd(ConnectTo(address, false, timeout));
  if (!fd.open()) {
    const int saved = errno;
    *error = "cannot connect to " + path + ": " +
             (saved == EAGAIN ? "no room within " + std::to_string(timeout.count() / 1000) + " s"
                              : std::strerror(saved)) +
             (saved == ENOENT || saved == ECONNREFUSED
                  ? " (is pop3guard running, with --control or control = PATH?)"
              : saved == EACCES ? " (only pop3guard's user and root may use it)"
                                : "");
    return false;
  }
  const std::string request = ControlRequestLine(command);
  if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    *error = Errno("cannot send the request to " + path);
    return false;
  }
  answer->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      *error = errno == EAGAIN || errno == EWOULDBLOCK
                   ? "no answer from " + path + " within " +
                         std::to_string(timeout.count() / 1000) + " s"
                   : Errno("cannot read the answer from " + path);
      return false;
    }
    if (got == 0) {
      return true;
    }
    answer->append(buffer, static_cast<size_t>(got));
  }
}

std::string DefaultControlPath() {
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  // systemd may list several folders, separated by colons: the first.
  std::string folder = runtime != nullptr && *runtime != '\0' ? runtime : kServiceRuntimeFolder;
  folder = folder.substr(0, folder.find(':'));
  return folder + "/" + kSocketName;
}

}  // namespace app
