// A plain TCP client of a loopback port for the program's tests: sends lines
// and reads answers up to a given end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace app_test {

class LineClient {
 public:
  explicit LineClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~LineClient() { close(fd_); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool Connected() const { return connected_; }
  // What has been received but not read yet.
  const std::string& Pending() const { return pending_; }

  void Send(const std::string& line) { send(fd_, line.data(), line.size(), MSG_NOSIGNAL); }

  // Everything up to and with `end`; "(time-out) ..." or "(closed) ..." with
  // what was received when it does not come within 30 s.
  std::string Read(const std::string& end) {
    for (;;) {
      const size_t at = pending_.find(end);
      if (at != std::string::npos) {
        std::string text = pending_.substr(0, at + end.size());
        pending_.erase(0, at + end.size());
        return text;
      }
      pollfd in = {fd_, POLLIN, 0};
      char buffer[65536];
      if (poll(&in, 1, 30000) <= 0) {
        return "(time-out) " + pending_;
      }
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return "(closed) " + pending_;
      }
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace app_test
