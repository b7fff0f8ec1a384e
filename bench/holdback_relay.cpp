// The benchmarks' baselines beside a direct connection: a plain TCP relay,
// and the hold-back floor, what any proxy that must hold a message back
// until it is checked pays at least.
//
//   holdback_relay relay LISTEN_PORT UPSTREAM_PORT
//   holdback_relay floor LISTEN_PORT UPSTREAM_PORT
//
// Both listen on 127.0.0.1:LISTEN_PORT and join every client to a new
// connection to 127.0.0.1:UPSTREAM_PORT, one thread per connection, with
// TCP_NODELAY on both sockets (without it a small answer waits for the
// delayed acknowledgement of the one before: some 40 ms per message).
//
// `relay` copies both ways as the bytes come. `floor` does the same, but
// the answer to each RETR and TOP is read whole into memory (through its
// terminating dot line, or an -ERR line) and only then written to the
// client in one piece. It is meant for clients that wait for each answer
// before the next command (curl, poplib, fetchmail): a pipelined command
// behind a RETR may have its answer held in place of the RETR's.
//
// Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlock = 256 * 1024;

bool SendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Counts the RETR and TOP commands among the client's lines.
class CommandCounter {
 public:
  int Feed(const char* data, size_t length) {
    int found = 0;
    for (size_t i = 0; i < length; ++i) {
      if (data[i] == '\n') {
        found += IsMessageCommand() ? 1 : 0;
        line_.clear();
      } else if (line_.size() < 16) {
        line_ += data[i];
      }
    }
    return found;
  }

 private:
  bool IsMessageCommand() const {
    return strncasecmp(line_.c_str(), "RETR ", 5) == 0 ||
           strncasecmp(line_.c_str(), "TOP ", 4) == 0;
  }
  std::string line_;
};

// The answer being held: complete at an -ERR status line or at the
// terminator of a multi-line answer.
class HeldAnswer {
 public:
  void Add(const char* data, size_t length) { bytes_.append(data, length); }
  bool Complete() {
    const size_t lineEnd = bytes_.find("\r\n");
    if (lineEnd == std::string::npos) return false;
    if (bytes_.compare(0, 1, "-") == 0) {
      end_ = lineEnd + 2;
      return true;
    }
    // The terminator's CR LF may be the status line's own.
    const size_t from = scanned_ > lineEnd ? scanned_ : lineEnd;
    const size_t at = bytes_.find("\r\n.\r\n", from);
    if (at == std::string::npos) {
      scanned_ = bytes_.size() >= 4 ? bytes_.size() - 4 : 0;
      return false;
    }
    end_ = at + 5;
    return true;
  }
  // The whole answer (after Complete), and the bytes behind it.
  const char* Data() const { return bytes_.data(); }
  size_t AnswerLength() const { return end_; }
  std::string TakeRest() {
    std::string rest = bytes_.substr(end_);
    bytes_.clear();
    scanned_ = end_ = 0;
    return rest;
  }
  size_t Size() const { return bytes_.size(); }

 private:
  std::string bytes_;
  size_t scanned_ = 0;
  size_t end_ = 0;
};

void Serve(int client, uint16_t upstreamPort, bool floor) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(upstreamPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (server >= 0) close(server);
    close(client);
    return;
  }
  NoDelay(client);
  NoDelay(server);
  std::vector<char> buffer(kBlock);
  CommandCounter commands;
  int pendingHolds = 0;  // RETR and TOP answers still to come
  HeldAnswer held;
  bool holding = false;
  bool open = true;
  while (open) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t got = recv(client, buffer.data(), buffer.size(), 0);
      if (got <= 0 || !SendAll(server, buffer.data(), static_cast<size_t>(got))) break;
      if (floor) pendingHolds += commands.Feed(buffer.data(), static_cast<size_t>(got));
    }
    if (fds[1].revents != 0) {
      const ssize_t got = recv(server, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        if (holding && held.Size() > 0) SendAll(client, held.Data(), held.Size());
        break;
      }
      const char* data = buffer.data();
      size_t length = static_cast<size_t>(got);
      std::string rest;
      while (length > 0 && open) {
        if (!holding && pendingHolds > 0) {
          holding = true;
          --pendingHolds;
        }
        if (!holding) {
          open = SendAll(client, data, length);
          break;
        }
        held.Add(data, length);
        length = 0;
        if (held.Complete()) {
          open = SendAll(client, held.Data(), held.AnswerLength());
          rest = held.TakeRest();
          holding = false;
          data = rest.data();
          length = rest.size();
        }
      }
    }
  }
  close(server);
  close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "relay") != 0 && std::strcmp(argv[1], "floor") != 0)) {
    std::fprintf(stderr, "usage: %s relay|floor LISTEN_PORT UPSTREAM_PORT\n", argv[0]);
    return 2;
  }
  const bool floor = std::strcmp(argv[1], "floor") == 0;
  const auto listenPort = static_cast<uint16_t>(std::atoi(argv[2]));
  const auto upstreamPort = static_cast<uint16_t>(std::atoi(argv[3]));
  signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(listenPort);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    std::perror("holdback_relay: listen");
    return 1;
  }
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        usleep(10000);
        continue;
      }
      std::perror("holdback_relay: accept");
      return 1;
    }
    std::thread(Serve, client, upstreamPort, floor).detach();
  }
}
