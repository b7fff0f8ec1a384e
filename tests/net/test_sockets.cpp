/*
 * Runs a small loopback server and gives tests blocking client calls with time limits.
 * TestUpstream accepts on one thread and starts another for each connection, which runs the given
 * function and then closes the socket; its destructor stops and joins them all. ServePop3 is such
 * a function, a small mailbox. Tests connect with ConnectLoopback and talk through SendText,
 * ReadUntil and WaitForEnd.
 */
#include "tests/net/test_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/socket_util.h"
#include "tests/content/transform_model.h"

namespace monitor_test {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reads one line (up to and with LF); empty at the end or on time-out.
std::string ReadLine(int fd, std::string* pending) {
  for (;;) {
    // Bytes after the LF stay in *pending for the next call, so commands that arrive together are
    // still handed out one by one.
    const size_t lf = pending->find('\n');
    if (lf != std::string::npos) {
      std::string line = pending->substr(0, lf + 1);
      pending->erase(0, lf + 1);
      return line;
    }
    pollfd in = {fd, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(kSocketWait.count())) <= 0) {
      return {};
    }
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return {};
    }
    pending->append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

// The socket listens before the thread starts, so a test may connect as soon as the constructor
// returns. Port 0 asks for a free port, which getsockname then tells.
TestUpstream::TestUpstream(Serve serve) : serve_(std::move(serve)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  sockaddr_in address = Loopback(0);
  bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listenFd_, 64);
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread(&TestUpstream::AcceptLoop, this);
}

TestUpstream::~TestUpstream() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof one);
  // With the accept thread gone, no connection or thread can be added, so both lists are complete
  // from here on.
  acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) {
      // Wakes serving threads blocked in a read. The lock is released before the joins, because
      // each thread takes it once more when it finishes.
      shutdown(fd, SHUT_RDWR);
    }
  }
  for (std::thread& thread : threads_) {
    thread.join();
  }
  close(listenFd_);
  close(stopFd_);
}

void TestUpstream::AcceptLoop() {
  for (;;) {
    const net::AcceptResult accepted = net::AcceptUnlessStopped(listenFd_, stopFd_);
    if (accepted.stopped) {
      return;
    }
    const int fd = accepted.fd;
    if (fd < 0) {
      continue;
    }
    ++accepted_;
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      std::lock_guard<std::mutex> inner(mutex_);
      for (int& open : fds_) {
        if (open == fd) {
          // The entry is cleared and the socket closed under one lock. Otherwise the destructor
          // could shut down a number that has since been given to another file.
          open = -1;
        }
      }
      close(fd);
    });
  }
}

void ServePop3(int fd, const std::vector<std::string>& messages,
               const std::function<void(int index)>& onRetr) {
  if (!SendText(fd, "+OK test mailbox ready\r\n")) {
    return;
  }
  std::string pending;
  for (;;) {
    const std::string line = ReadLine(fd, &pending);
    if (line.empty()) {
      return;
    }
    // Cuts at the first blank or line end: "RETR 2\r\n" gives "RETR". Commands are matched in
    // upper case only.
    const std::string command = line.substr(0, line.find_first_of(" \r\n"));
    std::string reply;
    if (command == "USER" || command == "PASS" || command == "NOOP") {
      reply = "+OK\r\n";
    } else if (command == "STAT") {
      size_t total = 0;
      for (const std::string& message : messages) {
        total += message.size();
      }
      reply = "+OK " + std::to_string(messages.size()) + " " + std::to_string(total) + "\r\n";
    } else if (command == "LIST") {
      reply = "+OK\r\n";
      for (size_t i = 0; i < messages.size(); ++i) {
        reply += std::to_string(i + 1) + " " + std::to_string(messages[i].size()) + "\r\n";
      }
      reply += ".\r\n";
    } else if (command == "RETR") {
      // Parsing starts behind the four letters of RETR, so "RETR 2" gives 2, the message at
      // position 1. A missing number gives 0, which is refused like one that is too large.
      const size_t index = std::strtoul(line.c_str() + 4, nullptr, 10);
      if (index < 1 || index > messages.size()) {
        reply = "-ERR no such message\r\n";
      } else {
        if (onRetr) {
          onRetr(static_cast<int>(index));
        }
        reply = "+OK " + std::to_string(messages[index - 1].size()) + " octets\r\n" +
                contenttest::ModelMessageWire(messages[index - 1]);
      }
    } else if (command == "QUIT") {
      SendText(fd, "+OK bye\r\n");
      return;
    } else {
      reply = "-ERR unknown command\r\n";
    }
    if (!SendText(fd, reply)) {
      return;
    }
  }
}

// Takes a free port from the kernel and gives it back without ever listening on it, so a
// connection there is refused.
uint16_t UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendText(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // program.
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadUntil(int fd, const std::string& end, std::chrono::milliseconds timeout) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The size is checked first, as the subtraction would wrap on a shorter text. Only the end of
  // the bytes is compared, so if "+OK\r\n+O" arrives at once, reading for "\r\n" goes on.
  while (bytes.size() < end.size() ||
         bytes.compare(bytes.size() - end.size(), end.size(), end) != 0) {
    // Each round waits just for the time left, so a slow trickle of bytes cannot stretch the
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd in = {fd, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buffer[16384];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      break;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

bool WaitForEnd(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd in = {fd, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // An orderly end (0) and an error such as a reset (-1) both count as the end; data before it
    // is thrown away.
    if (got <= 0) {
      return true;
    }
  }
}

}  // namespace monitor_test
