// A blocking POP3 client on one loopback connection, for the demo.
#pragma once

#include <cstdint>
#include <string>

#include "framework/scoped_fd.h"

namespace app {

class DemoClient {
 public:
  DemoClient() = default;
  // Closes the connection.
  ~DemoClient();
  DemoClient(const DemoClient&) = delete;
  DemoClient& operator=(const DemoClient&) = delete;

  // Connects to 127.0.0.1:`port`.
  bool Connect(uint16_t port, std::string* error);

  // Reads one status line (with CR LF); empty on failure.
  std::string StatusLine();

  // Reads a multi-line body up to and with the terminator line; empty on
  // failure.
  std::string Body();

  bool Send(const std::string& line);

 private:
  // Everything up to and with the first `end` found at or after `from`.
  std::string ReadTo(const std::string& end, size_t from);

  framework::ScopedFd fd_;
  std::string pending_;
};

}  // namespace app
