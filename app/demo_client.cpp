#include "app/demo_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket_util.h"

namespace app {
namespace {

// Applies to each wait for more bytes, so a reply that keeps trickling in may take longer in
// total.
constexpr int kReplyTimeoutMs = 120000;

}  // namespace

DemoClient::~DemoClient() = default;

bool DemoClient::Connect(uint16_t port, std::string* error) {
  net::SocketAddress address;
  if (HostFailed(
          net::ResolveAddress("127.0.0.1:" + std::to_string(port), false, &address, error))) {
    return false;
  }
  fd_.Reset(net::ConnectTo(address, 10000, -1, error));
  return fd_.open();
}

std::string DemoClient::StatusLine() { return ReadTo("\r\n", 0); }

std::string DemoClient::Body() {
  if (pending_.rfind(".\r\n", 0) == 0) {
    pending_.erase(0, 3);
    return ".\r\n";
  }
  return ReadTo("\r\n.\r\n", 0);
}

bool DemoClient::Send(const std::string& line) {
  return net::SendAll(fd_.get(), reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

std::string DemoClient::ReadTo(const std::string& end, size_t from) {
  for (;;) {
    const size_t at = pending_.find(end, from);
    if (at != std::string::npos) {
      std::string text = pending_.substr(0, at + end.size());
      pending_.erase(0, at + end.size());
      return text;
    }
    pollfd in = {fd_.get(), POLLIN, 0};
    if (poll(&in, 1, kReplyTimeoutMs) <= 0) {
      return {};
    }
    char buffer[65536];
    const ssize_t got = recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got <= 0) {
      return {};
    }
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace app
