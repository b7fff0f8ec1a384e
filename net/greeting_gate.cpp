#include "net/greeting_gate.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/pop3_dialogue.h"

namespace net {
GreetingGate::GreetingGate(std::chrono::milliseconds timeout, int cancelFd)
    : timeout_(timeout),
      cancelFd_(cancelFd),
      deadline_(std::chrono::steady_clock::now() + timeout) {}

int GreetingGate::Remaining() const {
  if (timeout_.count() <= 0) {
    return -1;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline_ - std::chrono::steady_clock::now())
                        .count();
  // A deadline less than a millisecond away is waited for, not spun on.
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, int64_t{24} * 3600 * 1000));
}

GreetingGate::Start GreetingGate::Judge(std::string_view bytes) {
  // The dialogue model's reading of a status line's start: a greeting is
  // "+OK" or "-ERR", never a continuation.
  const uint32_t length = static_cast<uint32_t>(std::min<size_t>(bytes.size(), kDecisiveLength));
  switch (pop3::Pop3Dialogue::Classify(reinterpret_cast<const uint8_t*>(bytes.data()), length)) {
    case pop3::Pop3Dialogue::Front::kPositive:
    case pop3::Pop3Dialogue::Front::kNegative:
      return Start::kStatusLine;
    case pop3::Pop3Dialogue::Front::kUndecided:
      return Start::kUndecided;
    case pop3::Pop3Dialogue::Front::kContinuation:
    case pop3::Pop3Dialogue::Front::kOther:
      break;
  }
  return Start::kOther;
}

GreetingGate::Verdict GreetingGate::WaitForServer(int clientFd, int serverFd, std::string* why) {
  for (;;) {
    const int wait = Remaining();
    if (wait == 0) {
      *why = "neither side sent anything";
      return Verdict::kTimedOut;
    }
    pollfd fds[3] = {{clientFd, POLLIN, 0}, {serverFd, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    const int ready = poll(fds, cancelFd_ >= 0 ? 3 : 2, wait);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      *why = std::string("waiting for data failed: ") + std::strerror(errno);
      return Verdict::kEnded;
    }
    if (cancelFd_ >= 0 && fds[2].revents != 0) {
      *why = "the proxy is stopping";
      return Verdict::kStopped;
    }
    if (fds[0].revents != 0) {
      char probe = 0;
      const ssize_t peeked = recv(clientFd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (peeked > 0) {
        *why = "the client spoke before the server";
        return Verdict::kClientFirst;
      }
      if (peeked < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      *why = peeked == 0 ? "the client closed the connection"
                         : std::string("the client connection failed: ") + std::strerror(errno);
      return Verdict::kEnded;
    }
    if (fds[1].revents != 0) {
      return Verdict::kPop3;
    }
  }
}

GreetingGate::Verdict GreetingGate::ReadStatusStart(ConnectionStream* server, std::string* bytes,
                                                    std::string* why) {
  bytes->clear();
  char block[4096];
  for (;;) {
    switch (Judge(*bytes)) {
      case Start::kStatusLine:
        return Verdict::kPop3;
      case Start::kOther:
        *why = "the server's first bytes are no POP3 status line";
        return Verdict::kNotPop3;
      case Start::kUndecided:
        break;
    }
    // Polled first each time: the read below never blocks past the deadline.
    const int wait = Remaining();
    if (wait == 0) {
      *why = bytes->empty() ? "the server sent nothing" : "the server's first line did not go on";
      return Verdict::kTimedOut;
    }
    pollfd fds[2] = {{server->Fd(), POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    const int ready = poll(fds, cancelFd_ >= 0 ? 2 : 1, wait);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      *why = std::string("waiting for data failed: ") + std::strerror(errno);
      return Verdict::kEnded;
    }
    if (cancelFd_ >= 0 && fds[1].revents != 0) {
      *why = "the proxy is stopping";
      return Verdict::kStopped;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    size_t got = 0;
    std::string error;
    switch (server->Read(reinterpret_cast<uint8_t*>(block), sizeof block, &got, &error)) {
      case ConnectionStream::ReadResult::kData:
        bytes->append(block, got);
        break;
      case ConnectionStream::ReadResult::kNothing:
        break;
      case ConnectionStream::ReadResult::kEnd:
        *why = "the server closed the connection before its first line";
        return Verdict::kEnded;
      case ConnectionStream::ReadResult::kError:
        *why = "the server connection failed: " + error;
        return Verdict::kEnded;
    }
  }
}

}  // namespace net
