// A small POP3 mailbox server for the demonstration: serves a fixed set of
// messages on a loopback port to any user with any password.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/scoped_fd.h"
#include "host/host_types.h"
#include "net/stop_event.h"

namespace app {

struct DemoMessage {
  std::string title;  // what the demo calls it
  std::string plain;  // the message as stored (CR LF lines, not dot-stuffed)
  std::string uidl;
};

// The demo's sample messages: a plain one, one with lines beginning with a
// dot, one larger than 4096 bytes with a Content-Type header and no
// MIME-Version header, and one holding the standard antivirus test string.
std::vector<DemoMessage> DemoMessages();

// The POP3 wire form of a stored message: dot-stuffed, with the terminator.
std::string DotStuff(const std::string& plain);
// The stored form of a multi-line body received on the wire (with or
// without its terminator line).
std::string DotUnstuff(const std::string& wire);

class DemoMailboxServer {
 public:
  explicit DemoMailboxServer(std::vector<DemoMessage> messages);
  // Stop().
  ~DemoMailboxServer();
  DemoMailboxServer(const DemoMailboxServer&) = delete;
  DemoMailboxServer& operator=(const DemoMailboxServer&) = delete;

  // Listens on 127.0.0.1, on `port` (0: any free port).
  HostError Start(std::string* error, uint16_t port = 0);
  uint16_t Port() const { return port_; }
  // Ends every connection and joins the threads.
  void Stop();

  // Commands the server received, in order ("USER", "RETR 2", ...; the
  // argument of PASS is not kept).
  std::vector<std::string> Commands() const;

 private:
  void AcceptLoop();
  // Serves the connection `fd` and closes it.
  void Serve(int fd);
  std::string Answer(const std::string& line, bool* authorised, bool* quit);

  const std::vector<DemoMessage> messages_;
  framework::ScopedFd listenFd_;
  net::StopEvent stop_;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::list<std::thread> threads_;
  std::vector<int> openFds_;
  std::vector<std::string> commands_;
};

}  // namespace app
