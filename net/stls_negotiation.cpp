#include "net/stls_negotiation.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/socket_util.h"
#include "protocol/pop3_dialogue.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kStlsCommand[] = "STLS\r\n";
// Longer than any POP3 status line may be.
constexpr size_t kMaxLine = 1024;

// Reads one line (through its "\n") into *line. False and a reason; the
// server sending more than the line is such a failure.
bool ReadLine(int fd, Clock::time_point deadline, int cancelFd, const char* what, std::string* line,
              std::string* error) {
  line->clear();
  char buffer[kMaxLine];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      *error = std::string("timed out waiting for the server's ") + what;
      return false;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    const int ready = poll(fds, cancelFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (cancelFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      *error = "cancelled";
      return false;
    }
    // The wait ran out, or the event was on the other descriptor; the check at the top of the loop
    // decides what follows.
    if (fds[0].revents == 0) {
      continue;
    }
    const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
    if (received == 0) {
      *error = std::string("the server closed the connection before its ") + what;
      return false;
    }
    if (received < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      *error = std::strerror(errno);
      return false;
    }
    line->append(buffer, static_cast<size_t>(received));
    const size_t end = line->find('\n');
    if (end != std::string::npos) {
      // "+OK\r\n" has its line feed at 4 and size 5, which passes; one more byte makes the size 6
      // and fails.
      if (end + 1 != line->size()) {
        *error = std::string("the server sent more than its ") + what + " in plain";
        return false;
      }
      return true;
    }
    // Tested after the search for the line end, so a line completed by its last chunk still
    // passes. With chunks of up to kMaxLine, no more than 2048 bytes are held.
    if (line->size() > kMaxLine) {
      *error = std::string("the server's ") + what + " is too long";
      return false;
    }
  }
}

// "+OK" as the dialogue model reads a status line (any letter case).
bool IsOk(const std::string& line) {
  return pop3::Pop3Dialogue::Classify(reinterpret_cast<const uint8_t*>(line.data()),
                                      static_cast<uint32_t>(line.size())) ==
         pop3::Pop3Dialogue::Front::kPositive;
}

// Drops the line end and cuts at 80 characters, so that a server's text fits a one-line reason.
std::string Shown(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  return line.size() > 80 ? line.substr(0, 80) + "..." : line;
}

}  // namespace

bool NegotiateStls(int fd, uint32_t timeoutMs, int cancelFd, std::string* greeting,
                   std::string* error) {
  // Shared by both reads: with 10 s in all, a greeting that took 3 s leaves 7 s for the rest.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!ReadLine(fd, deadline, cancelFd, "greeting", greeting, error)) {
    return false;
  }
  if (!IsOk(*greeting)) {
    *error = "the server's greeting is not +OK";
    return false;
  }
  // sizeof counts the terminating NUL, which must not be sent.
  if (!SendAll(fd, reinterpret_cast<const uint8_t*>(kStlsCommand), sizeof kStlsCommand - 1)) {
    *error = std::string("cannot send STLS: ") + std::strerror(errno);
    return false;
  }
  std::string answer;
  if (!ReadLine(fd, deadline, cancelFd, "answer to STLS", &answer, error)) {
    return false;
  }
  if (!IsOk(answer)) {
    // A status line holds no secret; it tells why the server refused.
    *error = "the server refused STLS: " + Shown(answer);
    return false;
  }
  return true;
}

}  // namespace net
