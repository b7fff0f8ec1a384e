#include "app/demo_mailbox_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "checker/antivirus_test_string.h"
#include "framework/decimal_text.h"
#include "net/socket_util.h"
#include "protocol/ascii_text.h"

namespace app {
namespace {

constexpr char kGreeting[] = "+OK pop3guard demo mailbox ready\r\n";
constexpr char kBye[] = "+OK demo mailbox signing off\r\n";
constexpr char kUnknown[] = "-ERR unknown command\r\n";
constexpr char kNoSuchMessage[] = "-ERR no such message\r\n";
constexpr char kNotAuthorised[] = "-ERR log in first\r\n";
constexpr size_t kMaxLine = 1000;

// Ends after the last header line without the blank line, which the caller adds together with the
// body.
std::string Headers(const std::string& from, const std::string& subject, const std::string& id) {
  return "From: " + from +
         "\r\n"
         "To: demo@pop3guard.example\r\n"
         "Date: Tue, 22 Dec 2026 17:40:00 +0000\r\n"
         "Subject: " +
         subject +
         "\r\n"
         "Message-ID: <" +
         id + "@pop3guard.example>\r\n";
}

// Repeats send because it may take only part of the text. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; without it SIGPIPE could end the whole process.
bool SendAllText(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The message number in `argument` (1-based), or 0.
size_t MessageNumber(const std::string& argument, size_t count) {
  size_t value = 0;
  return framework::ParseDecimal(argument, {.min = 1, .max = count, .maxDigits = 6}, &value) ? value
                                                                                             : 0;
}

}  // namespace

std::vector<DemoMessage> DemoMessages() {
  std::vector<DemoMessage> messages;
  messages.push_back({"a plain message",
                      Headers("alice@pop3guard.example", "Lunch on Friday?", "plain-1") +
                          "\r\n"
                          "Hello,\r\n"
                          "\r\n"
                          "shall we have lunch on Friday at noon?\r\n"
                          "\r\n"
                          "Alice\r\n",
                      "demo-plain-1"});
  // The body holds a line with a single dot, which sent as it stands would end the reply early.
  // DotStuff sends it as two dots.
  messages.push_back({"lines that begin with a dot",
                      Headers("bob@pop3guard.example", "Dotted lines", "dots-2") +
                          "\r\n"
                          "The next lines begin with dots:\r\n"
                          ".hidden file names look like this\r\n"
                          "..two dots\r\n"
                          ".\r\n"
                          "The line above holds a single dot.\r\n",
                      "demo-dots-2"});
  std::string large =
      "From: carol@pop3guard.example\r\n"
      "To: demo@pop3guard.example\r\n"
      "Date: Tue, 22 Dec 2026 17:40:00 +0000\r\n"
      "Subject: Quarterly report\r\n"
      "Message-ID: <large-3@pop3guard.example>\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "\r\n";
  // Adds whole lines until the text passes 9000 bytes, so the message is well over the 4096 its
  // title speaks of.
  for (int line = 1; large.size() <= 9000; ++line) {
    std::ostringstream text;
    text << "Line " << line << " of the report: figures, plans and a few more words.\r\n";
    large += text.str();
  }
  messages.push_back(
      {"larger than 4096 bytes, Content-Type but no MIME-Version", large, "demo-large-3"});
  messages.push_back({"holding the antivirus test string",
                      Headers("mallory@pop3guard.example", "Invoice attached", "test-4") +
                          "\r\n"
                          "Please find the file below.\r\n"
                          "\r\n" +
                          checker::AntivirusTestString() + "\r\n",
                      "demo-test-4"});
  return messages;
}

// Doubles a dot at the start of a line, where a line starts after each LF. The text ".a" without a
// line end becomes "..a", CR LF and the terminator line; the CR LF is added because the terminator
// has to stand on a line of its own. An empty message gives the terminator alone.
std::string DotStuff(const std::string& plain) {
  std::string wire;
  wire.reserve(plain.size() + plain.size() / 64 + 8);
  bool lineStart = true;
  for (char c : plain) {
    if (lineStart && c == '.') {
      wire += '.';
    }
    wire += c;
    lineStart = c == '\n';
  }
  if (!plain.empty() && !lineStart) {
    wire += "\r\n";
  }
  return wire + ".\r\n";
}

// Undoes DotStuff line by line: "...two dots" becomes "..two dots" again. The terminator is tested
// before the leading dot is removed, otherwise it would turn into an empty line of the message.
// Whatever follows the terminator is ignored.
std::string DotUnstuff(const std::string& wire) {
  std::string plain;
  plain.reserve(wire.size());
  size_t at = 0;
  while (at < wire.size()) {
    size_t end = wire.find("\r\n", at);
    end = end == std::string::npos ? wire.size() : end + 2;
    std::string line = wire.substr(at, end - at);
    at = end;
    if (line == ".\r\n" || line == ".") {
      break;  // the terminator
    }
    if (!line.empty() && line[0] == '.') {
      line.erase(0, 1);
    }
    plain += line;
  }
  return plain;
}

DemoMailboxServer::DemoMailboxServer(std::vector<DemoMessage> messages)
    : messages_(std::move(messages)) {}

DemoMailboxServer::~DemoMailboxServer() { Stop(); }

HostError DemoMailboxServer::Start(std::string* error, uint16_t port) {
  listenFd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listenFd_.open() || !stop_.Open()) {
    *error = std::string("cannot make the demo mailbox's sockets: ") + std::strerror(errno);
    Stop();
    return ERR_NO_MEMORY;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_.get(), 16) != 0 ||
      getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = std::string("the demo mailbox cannot listen: ") + std::strerror(errno);
    Stop();
    return ERR_NOT_AVAILABLE;
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread(&DemoMailboxServer::AcceptLoop, this);
  return ERR_OK;
}

void DemoMailboxServer::Stop() {
  if (acceptThread_.joinable()) {
    stop_.Signal();
    acceptThread_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : openFds_) {
      shutdown(fd, SHUT_RDWR);
    }
  }
  for (std::thread& thread : threads_) {
    thread.join();
  }
  threads_.clear();
  listenFd_.Close();
  stop_.Close();
}

std::vector<std::string> DemoMailboxServer::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void DemoMailboxServer::AcceptLoop() {
  for (;;) {
    const net::AcceptResult accepted = net::AcceptUnlessStopped(listenFd_.get(), stop_.fd());
    if (accepted.stopped) {
      return;
    }
    const int fd = accepted.fd;
    if (fd < 0) {
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    openFds_.push_back(fd);
    threads_.emplace_back(&DemoMailboxServer::Serve, this, fd);
  }
}

void DemoMailboxServer::Serve(int fd) {
  framework::ScopedFd connection(fd);
  bool authorised = false;
  bool quit = false;
  std::string pending;
  if (SendAllText(fd, kGreeting)) {
    char buffer[4096];
    while (!quit) {
      const size_t lf = pending.find('\n');
      if (lf == std::string::npos) {
        if (pending.size() > kMaxLine) {
          break;
        }
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          break;
        }
        pending.append(buffer, static_cast<size_t>(got));
        continue;
      }
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (!SendAllText(fd, Answer(line, &authorised, &quit))) {
        break;
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (int& open : openFds_) {
    if (open == fd) {
      open = -1;
    }
  }
  // Closed under the lock: Stop no longer finds it, and no other
  // descriptor takes its number while it is listed.
  connection.Close();
}

std::string DemoMailboxServer::Answer(const std::string& line, bool* authorised, bool* quit) {
  const size_t space = line.find(' ');
  std::string command = line.substr(0, space);
  for (char& c : command) {
    c = pop3::ascii::Upper(c);
  }
  const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command == "PASS" || argument.empty() ? command : command + " " + argument);
  }
  const size_t count = messages_.size();

  if (command == "QUIT") {
    *quit = true;
    return kBye;
  }
  if (command == "CAPA") {
    return "+OK capability list follows\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n";
  }
  if (command == "NOOP") {
    return "+OK\r\n";
  }
  if (!*authorised) {
    if (command == "USER") {
      return "+OK send your password\r\n";
    }
    if (command == "PASS") {
      *authorised = true;
      return "+OK mailbox open, " + std::to_string(count) + " messages\r\n";
    }
    return kNotAuthorised;
  }
  if (command == "STAT") {
    size_t total = 0;
    for (const DemoMessage& message : messages_) {
      total += message.plain.size();
    }
    return "+OK " + std::to_string(count) + " " + std::to_string(total) + "\r\n";
  }
  if (command == "LIST" || command == "UIDL") {
    auto entry = [&](size_t number) {
      const DemoMessage& message = messages_[number - 1];
      return std::to_string(number) + " " +
             (command == "LIST" ? std::to_string(message.plain.size()) : message.uidl);
    };
    if (!argument.empty()) {
      const size_t number = MessageNumber(argument, count);
      return number == 0 ? kNoSuchMessage : "+OK " + entry(number) + "\r\n";
    }
    std::string answer = "+OK " + std::to_string(count) + " messages\r\n";
    for (size_t number = 1; number <= count; ++number) {
      answer += entry(number) + "\r\n";
    }
    return answer + ".\r\n";
  }
  if (command == "RETR") {
    const size_t number = MessageNumber(argument, count);
    if (number == 0) {
      return kNoSuchMessage;
    }
    const std::string& plain = messages_[number - 1].plain;
    return "+OK " + std::to_string(plain.size()) + " octets\r\n" + DotStuff(plain);
  }
  if (command == "TOP") {
    const size_t split = argument.find(' ');
    const size_t number = MessageNumber(argument.substr(0, split), count);
    if (number == 0 || split == std::string::npos) {
      return kNoSuchMessage;
    }
    const size_t lines = std::strtoul(argument.c_str() + split + 1, nullptr, 10);
    const std::string& plain = messages_[number - 1].plain;
    const size_t bodyStart = plain.find("\r\n\r\n");
    size_t end = bodyStart == std::string::npos ? plain.size() : bodyStart + 4;
    for (size_t i = 0; i < lines && end < plain.size(); ++i) {
      const size_t next = plain.find("\r\n", end);
      end = next == std::string::npos ? plain.size() : next + 2;
    }
    return "+OK top of message follows\r\n" + DotStuff(plain.substr(0, end));
  }
  if (command == "DELE" || command == "RSET") {
    // The demo mailbox never changes.
    return "+OK\r\n";
  }
  return kUnknown;
}

}  // namespace app
