// The control socket: a unix stream socket (mode 0600) on which `pop3guard
// status` and `pop3guard reload` reach the running pop3guard, served on a
// thread of its own with the line protocol of app/control_protocol.h. One
// connection is served at a time (the others wait in the backlog), each
// within Limits::timeout for its request and its answer; a request longer
// than kMaxControlRequest is refused. Only pop3guard's own user and root
// may connect: the socket's mode says so to the kernel, and each peer's
// uid (SO_PEERCRED) is checked again, so that a socket made in a folder
// with looser rights or handed on still admits no one else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/control_protocol.h"
#include "framework/log_level.h"
#include "framework/scoped_fd.h"
#include "net/stop_event.h"

namespace app {

class ControlServer {
 public:
  // Answers one request: the whole answer (ControlOk, ControlError). Called
  // on the server's thread; it may take as long as a reload takes.
  using Handler = std::function<std::string(ControlCommand)>;
  using LogFunction = framework::LogWriter;

  struct Limits {
    // From the connection's acceptance to its request's end, and again for
    // its answer to be written.
    std::chrono::milliseconds timeout{5000};
  };

  // `handler` and `log` are called from the server's thread.
  ControlServer(Handler handler, LogFunction log, Limits limits);
  ControlServer(Handler handler, LogFunction log)
      : ControlServer(std::move(handler), std::move(log), Limits()) {}
  // Stop().
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Makes the socket at `path` and listens: refused when the path exists
  // and is no socket, or is the socket of a process that answers on it; a
  // socket nothing listens on any more (left by a process that ended) is
  // replaced. False with a one-line reason.
  bool Open(const std::string& path, std::string* error);
  // Hands the socket file to `uid` and `gid` (root, before it gives up
  // root for that user). False with a one-line reason.
  bool GiveTo(uid_t uid, gid_t gid, std::string* error);
  // Starts serving. REQUIRES: Open succeeded.
  bool Start(std::string* error);
  // Ends the thread (after the request it serves) and removes the socket
  // file it made. Idempotent.
  void Stop();

  const std::string& Path() const { return path_; }

  // Whether a peer with `peer` as its uid may use the socket of a process
  // running as `self`: the same user, or root.
  static bool PeerAllowed(uid_t peer, uid_t self) { return peer == self || peer == 0; }

 private:
  void Loop();
  void Serve(int fd);
  // Writes `answer` and ends the connection, within the time-out.
  void Answer(int fd, const std::string& answer);
  // Waits until `fd` is ready for `events` or `deadline` passed or a stop
  // was asked for; true when ready.
  bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) const;

  const Handler handler_;
  const LogFunction log_;
  const Limits limits_;
  std::string path_;
  ino_t inode_ = 0;  // of the socket file made, so that Stop removes only it
  framework::ScopedFd listenFd_;
  net::StopEvent stop_;
  std::thread thread_;
  std::mutex stopMutex_;
};

// Sends `command` to the control socket at `path` and reads the whole
// answer within `timeout`. False with a one-line reason (nothing listens
// there, no right to it, no answer in time).
bool SendControlRequest(const std::string& path, ControlCommand command,
                        std::chrono::milliseconds timeout, std::string* answer, std::string* error);

// Where the control socket is when nothing names it: in the service's
// runtime folder ($RUNTIME_DIRECTORY, else /run/pop3guard).
std::string DefaultControlPath();

}  // namespace app
