#include "app/demo.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/demo_mailbox_server.h"
#include "app/guard.h"
#include "app/logger.h"
#include "checker/spam_headers.h"
#include "checker/test_signature.h"
#include "monitor/socket_util.h"

namespace app {
namespace {

// The header line the protocol handler injects toward the client while a
// check runs, and the line it adds before Content-Type.
constexpr char kKeepAliveLine[] = "X-Quarnivex: Checking \r\n";
constexpr char kMimeVersionLine[] = "MIME-Version: 1.0\r\n";
constexpr int kReplyTimeoutMs = 120000;

// A blocking POP3 client on one connection.
class DemoClient {
 public:
  ~DemoClient() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  bool Connect(uint16_t port, std::string* error) {
    monitor::SocketAddress address;
    if (HostFailed(
            monitor::ResolveAddress("127.0.0.1:" + std::to_string(port), false, &address, error))) {
      return false;
    }
    fd_ = monitor::ConnectTo(address, 10000, -1, error);
    return fd_ >= 0;
  }

  // Reads one status line (with CR LF); empty on failure.
  std::string StatusLine() { return ReadTo("\r\n", 0); }

  // Reads a multi-line body up to and with the terminator line.
  std::string Body() {
    if (pending_.rfind(".\r\n", 0) == 0) {
      pending_.erase(0, 3);
      return ".\r\n";
    }
    return ReadTo("\r\n.\r\n", 0);
  }

  bool Send(const std::string& line) {
    return monitor::SendAll(fd_, reinterpret_cast<const uint8_t*>(line.data()), line.size());
  }

 private:
  // Everything up to and with the first `end` found at or after `from`.
  std::string ReadTo(const std::string& end, size_t from) {
    for (;;) {
      const size_t at = pending_.find(end, from);
      if (at != std::string::npos) {
        std::string text = pending_.substr(0, at + end.size());
        pending_.erase(0, at + end.size());
        return text;
      }
      pollfd in = {fd_, POLLIN, 0};
      if (poll(&in, 1, kReplyTimeoutMs) <= 0) {
        return {};
      }
      char buffer[65536];
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return {};
      }
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  int fd_ = -1;
  std::string pending_;
};

std::string HeaderValue(const std::string& message, const std::string& name) {
  const size_t headerEnd = message.find("\r\n\r\n");
  size_t at = 0;
  while (at < message.size() && at <= headerEnd) {
    const size_t end = message.find("\r\n", at);
    const std::string line = message.substr(at, end - at);
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      size_t value = name.size() + 1;
      while (value < line.size() && line[value] == ' ') {
        ++value;
      }
      return line.substr(value);
    }
    if (end == std::string::npos) {
      break;
    }
    at = end + 2;
  }
  return "(none)";
}

std::string VerdictText(const checker::CheckDecision& decision) {
  std::string text;
  switch (decision.verdict) {
    case checker::CheckVerdict::kClean:
      text = "clean";
      break;
    case checker::CheckVerdict::kInfected:
      text = "infected";
      break;
    case checker::CheckVerdict::kError:
      text = "scanner error";
      break;
  }
  text += decision.deferred   ? ", deferred (the session ends, the message stays on the server)"
          : decision.replaced ? ", message replaced by a notice"
                              : ", message passed";
  if (decision.spamTag == checker::CheckDecision::SpamTag::kTagged) {
    text += ", spam tag: " + decision.spamDetail;
  } else if (decision.spamTag == checker::CheckDecision::SpamTag::kNotTagged) {
    text += ", not spam-tagged: " + decision.spamDetail;
  }
  if (!decision.detail.empty()) {
    text += " (" + decision.detail + ")";
  }
  return text;
}

class Account {
 public:
  explicit Account(std::ostream& out) : out_(out) {}
  void Line(const std::string& text) { out_ << text << "\n"; }
  void Fail(const std::string& what) {
    failures_.push_back(what);
    out_ << "  !! " << what << "\n";
  }
  bool Failed() const { return !failures_.empty(); }
  const std::vector<std::string>& Failures() const { return failures_; }

 private:
  std::ostream& out_;
  std::vector<std::string> failures_;
};

}  // namespace

Comparison CompareMessages(const std::string& sent, const std::string& received) {
  Comparison result;
  std::string rest = received;
  const std::string keepAlive = kKeepAliveLine;
  while (rest.rfind(keepAlive, 0) == 0) {
    rest.erase(0, keepAlive.size());
    ++result.keepAliveLines;
  }
  if (rest == sent) {
    result.identical = true;
    return result;
  }
  // A MIME-Version line at the start of a header line, within the header.
  const size_t headerEnd = rest.find("\r\n\r\n");
  const std::string mime = kMimeVersionLine;
  size_t at = 0;
  while (headerEnd == std::string::npos || at <= headerEnd) {
    if (rest.compare(at, mime.size(), mime) == 0) {
      std::string without = rest;
      without.erase(at, mime.size());
      if (without == sent) {
        result.identical = true;
        result.mimeVersionAdded = true;
      }
      break;
    }
    const size_t next = rest.find("\r\n", at);
    if (next == std::string::npos) {
      break;
    }
    at = next + 2;
  }
  return result;
}

int RunDemo(const Options& options, std::ostream& out) {
  Logger logger(options.verbose);
  Account account(out);
  const std::vector<DemoMessage> messages = DemoMessages();

  DemoMailboxServer mailbox(messages);
  std::string error;
  if (HostFailed(mailbox.Start(&error))) {
    out << "demo: " << error << "\n";
    return 1;
  }

  std::mutex decisionsMutex;
  std::vector<checker::CheckDecision> decisions;
  Guard guard([&logger](const std::string& line) { logger.Line(line); },
              [&](const checker::CheckDecision& decision) {
                std::lock_guard<std::mutex> lock(decisionsMutex);
                decisions.push_back(decision);
              });
  GuardOptions guardOptions;
  GuardRoute route;
  route.name = "demo";
  route.listen = "127.0.0.1:0";
  route.upstream = "127.0.0.1:" + std::to_string(mailbox.Port());
  guardOptions.routes.push_back(route);
  guardOptions.checker = options.checker;
  guardOptions.traceLevel = options.traceLevel;
  guardOptions.pluginPath = options.pluginPath;
  if (HostFailed(guard.Start(guardOptions, &error))) {
    out << "demo: " << error << "\n";
    return 1;
  }
  auto takeDecisions = [&] {
    std::lock_guard<std::mutex> lock(decisionsMutex);
    std::vector<checker::CheckDecision> taken;
    taken.swap(decisions);
    return taken;
  };

  account.Line("pop3guard demo");
  account.Line("  built-in POP3 mailbox on 127.0.0.1:" + std::to_string(mailbox.Port()) + " with " +
               std::to_string(messages.size()) + " messages");
  account.Line("  pop3guard listening on 127.0.0.1:" + std::to_string(guard.ListenPort()) +
               ", checker: " + checker::DescribeOptions(options.checker));
  account.Line("");

  DemoClient client;
  if (!client.Connect(guard.ListenPort(), &error)) {
    account.Fail("cannot connect to pop3guard: " + error);
  }
  auto expectOk = [&](const std::string& command, const std::string& status) {
    if (status.rfind("+OK", 0) != 0) {
      account.Fail(command + " was not answered +OK: " +
                   (status.empty() ? "no answer" : status.substr(0, status.size() - 2)));
      return false;
    }
    return true;
  };
  // One command: its status line, and its body when it has one.
  auto exchange = [&](const std::string& command, bool multiLine, std::string* body) {
    if (account.Failed() && command != "QUIT") {
      return std::string();
    }
    client.Send(command + "\r\n");
    std::string status = client.StatusLine();
    if (expectOk(command, status) && multiLine && body != nullptr) {
      *body = client.Body();
      if (body->empty()) {
        account.Fail(command + ": the multi-line answer did not end");
      }
    }
    return status;
  };

  if (!account.Failed()) {
    const std::string greeting = client.StatusLine();
    expectOk("the greeting", greeting);
    account.Line("greeting: " + greeting.substr(0, greeting.size() >= 2 ? greeting.size() - 2 : 0));
  }
  exchange("USER demo", false, nullptr);
  exchange("PASS demo", false, nullptr);  // the demo never logs it
  const std::string stat = exchange("STAT", false, nullptr);
  size_t total = 0;
  for (const DemoMessage& message : messages) {
    total += message.plain.size();
  }
  const std::string expectedStat =
      "+OK " + std::to_string(messages.size()) + " " + std::to_string(total) + "\r\n";
  if (!account.Failed() && stat != expectedStat) {
    account.Fail("STAT answered something else than the mailbox holds");
  }
  account.Line("STAT: " + (stat.size() >= 2 ? stat.substr(0, stat.size() - 2) : stat));

  std::string list;
  std::string uidl;
  exchange("LIST", true, &list);
  const size_t listChecks = takeDecisions().size();
  exchange("UIDL", true, &uidl);
  const size_t uidlChecks = takeDecisions().size();
  std::string expectedList;
  std::string expectedUidl;
  for (size_t i = 0; i < messages.size(); ++i) {
    expectedList += std::to_string(i + 1) + " " + std::to_string(messages[i].plain.size()) + "\r\n";
    expectedUidl += std::to_string(i + 1) + " " + messages[i].uidl + "\r\n";
  }
  if (!account.Failed()) {
    if (DotUnstuff(list) != expectedList) {
      account.Fail("the LIST answer changed on its way");
    }
    if (DotUnstuff(uidl) != expectedUidl) {
      account.Fail("the UIDL answer changed on its way");
    }
  }
  account.Line("LIST: " + std::to_string(messages.size()) + " entries, " +
               (listChecks > 0 ? "checked" : "not checked") + " before delivery");
  account.Line("UIDL: " + std::to_string(messages.size()) + " entries, " +
               (uidlChecks > 0 ? "checked" : "not checked") + " before delivery");
  account.Line("");

  const std::string testString = checker::AntivirusTestString();
  for (size_t i = 0; i < messages.size(); ++i) {
    const DemoMessage& message = messages[i];
    const bool shouldBeReplaced = message.plain.find(testString) != std::string::npos;
    const std::string sentWire = DotStuff(message.plain);
    account.Line("message " + std::to_string(i + 1) + " of " + std::to_string(messages.size()) +
                 ": " + message.title);
    account.Line("  server sent:     " + std::to_string(message.plain.size()) + " bytes (" +
                 std::to_string(sentWire.size()) + " on the wire)");
    std::string wire;
    const std::string status = exchange("RETR " + std::to_string(i + 1), true, &wire);
    if (status.empty() || wire.empty()) {
      account.Line("");
      continue;
    }
    const std::string received = DotUnstuff(wire);
    account.Line("  client received: " + std::to_string(received.size()) + " bytes (" +
                 std::to_string(wire.size()) + " on the wire)");
    account.Line("  From: " + HeaderValue(received, "From") +
                 "   Subject: " + HeaderValue(received, "Subject"));
    account.Line("  Content-Type: " + HeaderValue(received, "Content-Type") +
                 "   MIME-Version: " + HeaderValue(received, "MIME-Version"));

    const std::vector<checker::CheckDecision> checks = takeDecisions();
    bool tagged = false;
    for (const checker::CheckDecision& decision : checks) {
      tagged = tagged || decision.spamTag == checker::CheckDecision::SpamTag::kTagged;
    }
    if (tagged) {
      account.Line("  X-Spam-Flag: " + HeaderValue(received, "X-Spam-Flag") +
                   "   X-Spam-Status: " + HeaderValue(received, "X-Spam-Status"));
    }
    // With --spamd the message gains spamd's fields; the rest must not change.
    const Comparison comparison =
        CompareMessages(message.plain, tagged ? checker::WithSpamFields(received, "") : received);
    if (comparison.keepAliveLines > 0) {
      account.Line("  " + std::to_string(comparison.keepAliveLines) +
                   " keep-alive header lines came first (the check took a while)");
    }
    for (const checker::CheckDecision& decision : checks) {
      account.Line("  checker:         " + VerdictText(decision) + "; mail client process " +
                   std::to_string(decision.mailerPid) +
                   (decision.mailerPid == static_cast<uint32_t>(getpid()) ? " (this demo)" : ""));
    }
    if (checks.empty()) {
      account.Fail("the message reached the client without a check");
    }

    if (shouldBeReplaced) {
      const bool leaked = received.find(testString) != std::string::npos;
      bool replaced = false;
      for (const checker::CheckDecision& decision : checks) {
        replaced = replaced || decision.replaced;
      }
      if (leaked) {
        account.Fail("the antivirus test string reached the client");
      } else if (!replaced || comparison.identical) {
        account.Fail("the message was not replaced");
      } else {
        account.Line(
            "  outcome:         replaced by the checker's notice; the test string did "
            "not reach the client");
      }
    } else if (!comparison.identical) {
      account.Fail("the message differs from what the server sent");
    } else {
      std::string apart;
      if (comparison.mimeVersionAdded) apart = "the added line \"MIME-Version: 1.0\"";
      if (tagged) apart += std::string(apart.empty() ? "" : " and ") + "spamd's X-Spam fields";
      account.Line("  outcome:         identical to what the server sent" +
                   (apart.empty() ? std::string() : ", apart from " + apart));
    }
    account.Line("");
  }

  const std::string bye = exchange("QUIT", false, nullptr);
  account.Line("QUIT: " + (bye.size() >= 2 ? bye.substr(0, bye.size() - 2) : bye));
  guard.Stop();
  mailbox.Stop();

  if (account.Failed()) {
    out << "demo: FAILED (" << account.Failures().size() << " problem"
        << (account.Failures().size() == 1 ? "" : "s") << ")\n";
    if (!options.verbose) {
      std::fputs(logger.Kept().c_str(), stderr);
    }
    return 1;
  }
  out << "demo: every message came through as it should\n";
  return 0;
}

}  // namespace app
