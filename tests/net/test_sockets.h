// Loopback peers for the TCP front end tests: a scripted upstream server, a
// minimal POP3 mailbox, and blocking client helpers with time-outs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace monitor_test {

inline constexpr std::chrono::milliseconds kSocketWait(30000);

// Listens on 127.0.0.1 (a free port) and runs `serve` for every accepted
// connection on a thread of its own; the descriptor is closed afterwards.
class TestUpstream {
 public:
  using Serve = std::function<void(int fd)>;
  explicit TestUpstream(Serve serve);
  // Stops accepting, shuts every connection down and joins the threads.
  ~TestUpstream();
  TestUpstream(const TestUpstream&) = delete;
  TestUpstream& operator=(const TestUpstream&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();

  const Serve serve_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::list<std::thread> threads_;
};

// A POP3 mailbox with `messages` (plain form): greeting, USER, PASS, STAT,
// LIST, RETR, NOOP, QUIT. `onRetr` runs before a RETR answer is sent.
void ServePop3(int fd, const std::vector<std::string>& messages,
               const std::function<void(int index)>& onRetr = {});

// A port on 127.0.0.1 where nothing listens (bound, then closed).
uint16_t UnusedPort();

// A connected socket to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port);
bool SendText(int fd, const std::string& text);
// Reads until the bytes end with `end` (or the peer closes, or time-out);
// answers what was read.
std::string ReadUntil(int fd, const std::string& end,
                      std::chrono::milliseconds timeout = kSocketWait);
// True when the peer ends the stream (end of file or reset) within the
// time-out; data read meanwhile is dropped.
bool WaitForEnd(int fd, std::chrono::milliseconds timeout = kSocketWait);

}  // namespace monitor_test
