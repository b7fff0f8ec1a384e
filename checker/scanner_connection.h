// One stream connection to a scanner daemon (clamd, spamd), every step
// bounded by a deadline. The socket is non-blocking and closed with the
// connection; writes never raise SIGPIPE.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checker/scanner_address.h"
#include "framework/scoped_fd.h"

namespace checker {

class ScannerConnection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  ScannerConnection() = default;
  ~ScannerConnection();
  ScannerConnection(const ScannerConnection&) = delete;
  ScannerConnection& operator=(const ScannerConnection&) = delete;

  // Each answers false with one line in *error (naming `address` for a
  // failed connect, "timed out" when the deadline passed).
  bool Connect(const ScannerAddress& address, Deadline deadline, std::string* error);
  // REQUIRES: connected.
  bool SendAll(std::string_view bytes, Deadline deadline, std::string* error);

  enum class SendResult {
    kSent,       // every byte is written, and nothing came back meanwhile
    kPeerFirst,  // the daemon answered, closed or reset first
    kFailed,     // the deadline passed or the socket failed (*error)
  };
  // Writes `bytes` while watching for the daemon's side: as soon as there
  // is something to read (an answer, its end, a reset) it stops with
  // kPeerFirst, however much is left to write, so an answer given in the
  // middle of a request is seen whatever the socket buffers hold. A write
  // refused because the daemon went away (EPIPE, ECONNRESET) is kPeerFirst
  // too, with the refusal in *error: the caller reads what it said.
  // REQUIRES: connected.
  SendResult SendUnlessAnswered(std::string_view bytes, Deadline deadline, std::string* error);
  // The same, taking what was written off the front of *pending: a caller
  // that reads the daemon's side meanwhile (a reply that streams while the
  // request is sent) goes on with the rest.
  SendResult SendUntilAnswered(std::string_view* pending, Deadline deadline, std::string* error);
  // Waits until there is something to read (or the daemon's end); false
  // with "waiting for the reply timed out" at the deadline.
  bool WaitReadable(Deadline deadline, std::string* error);
  // Bytes read into `buffer` (at least one), 0 when the daemon closed its
  // side, -1 on an error or the deadline.
  int64_t Receive(char* buffer, size_t size, Deadline deadline, std::string* error);
  // Bytes written that the daemon has provably not taken yet: on a unix
  // socket those not read by it, on TCP those its host has not
  // acknowledged (so not read either). 0 when unknown.
  int64_t Unconsumed() const;
  // The socket's pending error (SO_ERROR, taken off it), 0 for none. On a
  // unix socket a daemon that closed with bytes of ours unread leaves
  // ECONNRESET, even once those bytes are gone (Unconsumed is 0 then).
  int TakeError();
  // True when, at this moment, the daemon has sent nothing, not closed and
  // not reset its side: a connection left open between requests that may
  // take the next one.
  bool Quiet() const;
  // Writes what the socket takes now, without waiting; for a last word
  // before Close, whose loss matters to no one.
  void SendNow(std::string_view bytes);
  // Ends what is sent (the daemon reads its end of input).
  void ShutdownWrite();
  void Close();
  bool connected() const { return fd_.open(); }

 private:
  // Waits for `events` on the socket; false with *error at the deadline.
  bool Wait(short events, Deadline deadline, std::string* error);
  static bool WaitFor(int fd, short events, Deadline deadline, std::string* error);
  // A connected socket to one address, or -1 with *error.
  static int ConnectOne(const sockaddr* target, socklen_t length, int family, Deadline deadline,
                        std::string* error);

  framework::ScopedFd fd_;
};

// Whether `error`, as a ScannerConnection step wrote it, tells of its
// deadline passing.
inline bool IsTimeOut(const std::string& error) {
  return error.find("timed out") != std::string::npos;
}

// How reading a reply ended.
enum class ReplyEnd {
  kWhole,   // the reader completed or failed on what came
  kClosed,  // the peer closed first: the reader says what was cut short
  kFailed,  // a reset, another socket error or the deadline (*error)
};

// Feeds `reader` (a reply reader with state() and Feed()) what comes, in
// as many pieces as it comes in and `kBuffer` bytes at the most a piece,
// until it wants no more, the peer closes or `deadline` passes.
template <size_t kBuffer, typename Reader>
ReplyEnd ReadReply(ScannerConnection& connection, ScannerConnection::Deadline deadline,
                   Reader* reader, std::string* error) {
  char buffer[kBuffer];
  while (reader->state() == Reader::State::kMore) {
    const int64_t n = connection.Receive(buffer, sizeof(buffer), deadline, error);
    if (n < 0) {
      return ReplyEnd::kFailed;
    }
    if (n == 0) {
      return ReplyEnd::kClosed;
    }
    reader->Feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return ReplyEnd::kWhole;
}

}  // namespace checker
