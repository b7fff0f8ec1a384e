// A scripted scanner daemon for the checker's tests: listens on a unix
// socket in a folder of its own (or on a loopback TCP port) and hands each
// connection, in a thread of its own, to the test's handler. Hostile peers (that close early,
// answer nonsense or never answer) are handlers too.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace checker_test {

// Reads up to `size` bytes; 0 at the peer's end.
inline ssize_t ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

inline bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes (a command, and nothing after it); false when
// the peer went away first.
inline bool ReadExactly(int fd, size_t size) {
  std::string got(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ReadSome(fd, got.data() + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads a clamd INSTREAM request: the command, then chunks up to the
// zero-length one. Answers the message bytes; false when the peer went
// away first or the command was not zINSTREAM.
inline bool ReadInstream(int fd, std::string* message, size_t stopAfter = SIZE_MAX) {
  std::string in;
  char buffer[65536];
  const std::string command("zINSTREAM\0", 10);
  size_t pos = 0;
  bool commandSeen = false;
  for (;;) {
    if (!commandSeen && in.size() >= command.size()) {
      if (in.compare(0, command.size(), command) != 0) return false;
      commandSeen = true;
      pos = command.size();
    }
    while (commandSeen && in.size() >= pos + 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + pos);
      const uint32_t length =
          (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
      if (length == 0) return true;
      if (in.size() < pos + 4 + length) break;
      message->append(in, pos + 4, length);
      pos += 4 + length;
      if (message->size() >= stopAfter) return true;
    }
    const ssize_t n = ReadSome(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    in.append(buffer, static_cast<size_t>(n));
  }
}

// The clamd side of a session (zIDSESSION): reads its requests one after
// another from one connection, as a scripted clamd that keeps it open.
class ClamdSessionReader {
 public:
  explicit ClamdSessionReader(int fd) : fd_(fd) {}

  enum class Got {
    kInstream,  // a whole zINSTREAM request: its message in *message
    kEnd,       // zEND
    kClosed,    // the peer went away (or sent what is no request)
  };
  // The next request; `stopAfter` ends it once that many message bytes
  // are in, for a peer that answers early.
  Got Next(std::string* message, size_t stopAfter = SIZE_MAX) {
    static const std::string session("zIDSESSION\0", 11);
    static const std::string instream("zINSTREAM\0", 10);
    static const std::string end("zEND\0", 5);
    message->clear();
    if (!opened_) {
      if (!Fill(session.size()) || in_.compare(0, session.size(), session) != 0)
        return Got::kClosed;
      in_.erase(0, session.size());
      opened_ = true;
    }
    if (!Fill(end.size())) return Got::kClosed;
    if (in_.compare(0, end.size(), end) == 0) return Got::kEnd;
    if (!Fill(instream.size()) || in_.compare(0, instream.size(), instream) != 0) {
      return Got::kClosed;
    }
    in_.erase(0, instream.size());
    ++requests_;
    for (;;) {
      if (!Fill(4)) return Got::kClosed;
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
      const uint32_t length =
          (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
      if (length == 0) {
        in_.erase(0, 4);
        return Got::kInstream;
      }
      if (!Fill(4 + length)) return Got::kClosed;
      message->append(in_, 4, length);
      in_.erase(0, 4 + length);
      if (message->size() >= stopAfter) return Got::kInstream;
    }
  }
  // The requests begun so far: the number the reply to the last one carries.
  uint64_t requests() const { return requests_; }
  // "N: text" and its NUL, N the last request's number.
  std::string Numbered(const std::string& text) const {
    return std::to_string(requests_) + ": " + text + std::string(1, '\0');
  }

 private:
  bool Fill(size_t size) {
    char buffer[65536];
    while (in_.size() < size) {
      const ssize_t n = ReadSome(fd_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      in_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  const int fd_;
  std::string in_;
  bool opened_ = false;
  uint64_t requests_ = 0;
};

class FakeDaemon {
 public:
  using Handler = std::function<void(int fd)>;

  enum class Transport { kUnix, kTcp };

  explicit FakeDaemon(Handler handler, Transport transport = Transport::kUnix)
      : handler_(std::move(handler)) {
    if (transport == Transport::kTcp) {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      socklen_t length = sizeof(address);
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    } else {
      char pattern[] = "/tmp/fake_daemon_XXXXXX";
      if (const char* made = ::mkdtemp(pattern)) dir_ = made;
      path_ = dir_ + "/daemon.sock";
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeDaemon() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
    ::close(listener_);
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      ::rmdir(dir_.c_str());
    }
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::string Address() const {
    return path_.empty() ? "tcp:127.0.0.1:" + std::to_string(port_) : "unix:" + path_;
  }
  int Connections() const { return connections_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        ::close(fd);
      });
    }
  }

  const Handler handler_;
  std::string dir_;
  std::string path_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace checker_test
