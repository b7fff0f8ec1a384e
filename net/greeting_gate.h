// The first bytes of a redirected connection, before it is handed to the
// protocol handler, where only POP3 may pass ("--unrecognised close"). A
// POP3 server speaks first, so:
//   - the client may not say anything before the server has (a client that
//     speaks first, such as an HTTP client, is no POP3 client);
//   - the server's first bytes must begin a status line, "+OK" or "-ERR" in
//     any letter case (what the handler's dialogue model takes for one).
// Whatever follows is the handler's to judge: it ends sessions whose server
// bytes it cannot place.
//
// Works on the two sockets of one connection, from that connection's
// thread; no state is shared.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/connection_stream.h"

namespace net {

class GreetingGate {
 public:
  enum class Verdict {
    kPop3,         // the server spoke first (and, once read, began a status line)
    kClientFirst,  // the client spoke before the server
    kNotPop3,      // the server's first bytes begin no status line
    kEnded,        // a side closed or failed before it was decided; `why` says which
    kTimedOut,     // neither side spoke in time
    kStopped,      // the cancel descriptor became readable
  };

  // Where the first bytes stand.
  enum class Start { kUndecided, kStatusLine, kOther };

  // Waits at most `timeout` in all (zero: no limit), or until `cancelFd`
  // (when not -1) becomes readable.
  GreetingGate(std::chrono::milliseconds timeout, int cancelFd);
  GreetingGate(const GreetingGate&) = delete;
  GreetingGate& operator=(const GreetingGate&) = delete;

  // Waits until one side has something to read, reading nothing. kPop3 when
  // it is the server alone; kClientFirst when the client has (also when both
  // have: the client cannot have seen a greeting); kEnded when the client
  // closed without a word.
  Verdict WaitForServer(int clientFd, int serverFd, std::string* why);

  // Reads the server's first bytes into *bytes until Judge decides them
  // (the whole of every read is kept: it is the session's first chunk).
  // REQUIRES: WaitForServer answered kPop3 on the stream's socket.
  Verdict ReadStatusStart(ConnectionStream* server, std::string* bytes, std::string* why);

  // Whether `bytes`, the server's first, begin a status line.
  static Start Judge(std::string_view bytes);

  // The most bytes Judge needs to decide ("-ERR").
  static constexpr size_t kDecisiveLength = 4;

 private:
  // Milliseconds to wait now, -1 without a limit, 0 once the time is up.
  int Remaining() const;

  const std::chrono::milliseconds timeout_;
  const int cancelFd_;
  const std::chrono::steady_clock::time_point deadline_;
};

}  // namespace net
