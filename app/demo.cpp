#include "app/demo.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/demo_client.h"
#include "app/demo_mailbox_server.h"
#include "app/guard.h"
#include "app/logger.h"
#include "checker/antivirus_test_string.h"
#include "checker/spam_headers.h"

namespace app {
namespace {

// The header line the protocol handler injects toward the client while a
// check runs, and the line it adds before Content-Type.
constexpr char kKeepAliveLine[] = "X-Quarnivex: Checking \r\n";
constexpr char kMimeVersionLine[] = "MIME-Version: 1.0\r\n";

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

// One run of the demo: the mailbox, the guard in front of it, the client
// session through the guard, and the account of what came through. Owns all
// of them; Finish stops the guard and the mailbox (the destructors would
// too, on an early return).
class DemoRun {
 public:
  DemoRun(const Options& options, std::ostream& out)
      : options_(options),
        out_(out),
        logger_(options.verbose),
        account_(out),
        messages_(DemoMessages()),
        mailbox_(messages_),
        guard_([this](LogLevel level, const std::string& line) { logger_.Line(level, line); },
               [this](const checker::CheckDecision& decision) {
                 std::lock_guard<std::mutex> lock(decisionsMutex_);
                 decisions_.push_back(decision);
               }) {}

  size_t MessageCount() const { return messages_.size(); }

  // The mailbox and the guard in front of it; false (told on `out`) when
  // either cannot start.
  bool Start();
  // Connects, reads the greeting, logs in and checks STAT.
  void Login();
  // LIST and UIDL: each must come through unchanged, checked first.
  void Listings();
  // RETR of message `index` and how it compares with what the server sent.
  void Retrieve(size_t index);
  // QUIT, the guard and the mailbox stopped, the summary; the exit code.
  int Finish();

 private:
  bool ExpectOk(const std::string& command, const std::string& status);
  // One command: its status line, and its body when it has one.
  std::string Exchange(const std::string& command, bool multiLine, std::string* body);
  std::vector<checker::CheckDecision> TakeDecisions();
  // The outcome line of a retrieved message, or the failure it shows.
  void JudgeOutcome(const DemoMessage& message, const std::string& received,
                    const std::vector<checker::CheckDecision>& checks, const Comparison& comparison,
                    bool tagged);

  const Options& options_;
  std::ostream& out_;
  Logger logger_;
  Account account_;
  const std::vector<DemoMessage> messages_;
  DemoMailboxServer mailbox_;
  std::mutex decisionsMutex_;
  std::vector<checker::CheckDecision> decisions_;  // guarded by decisionsMutex_
  Guard guard_;  // after what its callbacks use, so that it goes first
  DemoClient client_;
};

bool DemoRun::Start() {
  std::string error;
  if (HostFailed(mailbox_.Start(&error))) {
    out_ << "demo: " << error << "\n";
    return false;
  }
  GuardOptions guardOptions;
  GuardRoute route;
  route.name = "demo";
  route.listen = "127.0.0.1:0";
  route.upstream = "127.0.0.1:" + std::to_string(mailbox_.Port());
  guardOptions.routes.push_back(route);
  guardOptions.checker = options_.checker;
  guardOptions.traceLevel = options_.traceLevel;
  guardOptions.pluginPath = options_.pluginPath;
  if (HostFailed(guard_.Start(guardOptions, &error))) {
    out_ << "demo: " << error << "\n";
    return false;
  }
  account_.Line("pop3guard demo");
  account_.Line("  built-in POP3 mailbox on 127.0.0.1:" + std::to_string(mailbox_.Port()) +
                " with " + std::to_string(messages_.size()) + " messages");
  account_.Line("  pop3guard listening on 127.0.0.1:" + std::to_string(guard_.ListenPort()) +
                ", checker: " + checker::DescribeOptions(options_.checker));
  account_.Line("");
  return true;
}

void DemoRun::Login() {
  std::string error;
  if (!client_.Connect(guard_.ListenPort(), &error)) {
    account_.Fail("cannot connect to pop3guard: " + error);
  }
  if (!account_.Failed()) {
    const std::string greeting = client_.StatusLine();
    ExpectOk("the greeting", greeting);
    account_.Line("greeting: " +
                  greeting.substr(0, greeting.size() >= 2 ? greeting.size() - 2 : 0));
  }
  Exchange("USER demo", false, nullptr);
  Exchange("PASS demo", false, nullptr);  // the demo never logs it
  const std::string stat = Exchange("STAT", false, nullptr);
  size_t total = 0;
  for (const DemoMessage& message : messages_) {
    total += message.plain.size();
  }
  const std::string expectedStat =
      "+OK " + std::to_string(messages_.size()) + " " + std::to_string(total) + "\r\n";
  if (!account_.Failed() && stat != expectedStat) {
    account_.Fail("STAT answered something else than the mailbox holds");
  }
  account_.Line("STAT: " + (stat.size() >= 2 ? stat.substr(0, stat.size() - 2) : stat));
}

void DemoRun::Listings() {
  std::string list;
  std::string uidl;
  Exchange("LIST", true, &list);
  const size_t listChecks = TakeDecisions().size();
  Exchange("UIDL", true, &uidl);
  const size_t uidlChecks = TakeDecisions().size();
  std::string expectedList;
  std::string expectedUidl;
  for (size_t i = 0; i < messages_.size(); ++i) {
    expectedList +=
        std::to_string(i + 1) + " " + std::to_string(messages_[i].plain.size()) + "\r\n";
    expectedUidl += std::to_string(i + 1) + " " + messages_[i].uidl + "\r\n";
  }
  if (!account_.Failed()) {
    if (DotUnstuff(list) != expectedList) {
      account_.Fail("the LIST answer changed on its way");
    }
    if (DotUnstuff(uidl) != expectedUidl) {
      account_.Fail("the UIDL answer changed on its way");
    }
  }
  account_.Line("LIST: " + std::to_string(messages_.size()) + " entries, " +
                (listChecks > 0 ? "checked" : "not checked") + " before delivery");
  account_.Line("UIDL: " + std::to_string(messages_.size()) + " entries, " +
                (uidlChecks > 0 ? "checked" : "not checked") + " before delivery");
  account_.Line("");
}

void DemoRun::Retrieve(size_t index) {
  const DemoMessage& message = messages_[index];
  const std::string sentWire = DotStuff(message.plain);
  account_.Line("message " + std::to_string(index + 1) + " of " + std::to_string(messages_.size()) +
                ": " + message.title);
  account_.Line("  server sent:     " + std::to_string(message.plain.size()) + " bytes (" +
                std::to_string(sentWire.size()) + " on the wire)");
  std::string wire;
  const std::string status = Exchange("RETR " + std::to_string(index + 1), true, &wire);
  if (status.empty() || wire.empty()) {
    account_.Line("");
    return;
  }
  const std::string received = DotUnstuff(wire);
  account_.Line("  client received: " + std::to_string(received.size()) + " bytes (" +
                std::to_string(wire.size()) + " on the wire)");
  account_.Line("  From: " + HeaderValue(received, "From") +
                "   Subject: " + HeaderValue(received, "Subject"));
  account_.Line("  Content-Type: " + HeaderValue(received, "Content-Type") +
                "   MIME-Version: " + HeaderValue(received, "MIME-Version"));

  const std::vector<checker::CheckDecision> checks = TakeDecisions();
  bool tagged = false;
  for (const checker::CheckDecision& decision : checks) {
    tagged = tagged || decision.spamTag == checker::CheckDecision::SpamTag::kTagged;
  }
  if (tagged) {
    account_.Line("  X-Spam-Flag: " + HeaderValue(received, "X-Spam-Flag") +
                  "   X-Spam-Status: " + HeaderValue(received, "X-Spam-Status"));
  }
  // With --spamd the message gains spamd's fields; the rest must not change.
  const Comparison comparison =
      CompareMessages(message.plain, tagged ? checker::WithSpamFields(received, "") : received);
  if (comparison.keepAliveLines > 0) {
    account_.Line("  " + std::to_string(comparison.keepAliveLines) +
                  " keep-alive header lines came first (the check took a while)");
  }
  for (const checker::CheckDecision& decision : checks) {
    account_.Line("  checker:         " + VerdictText(decision) + "; mail client process " +
                  std::to_string(decision.mailerPid) +
                  (decision.mailerPid == static_cast<uint32_t>(getpid()) ? " (this demo)" : ""));
  }
  if (checks.empty()) {
    account_.Fail("the message reached the client without a check");
  }
  JudgeOutcome(message, received, checks, comparison, tagged);
  account_.Line("");
}

void DemoRun::JudgeOutcome(const DemoMessage& message, const std::string& received,
                           const std::vector<checker::CheckDecision>& checks,
                           const Comparison& comparison, bool tagged) {
  const std::string& testString = checker::AntivirusTestString();
  if (message.plain.find(testString) != std::string::npos) {
    const bool leaked = received.find(testString) != std::string::npos;
    bool replaced = false;
    for (const checker::CheckDecision& decision : checks) {
      replaced = replaced || decision.replaced;
    }
    if (leaked) {
      account_.Fail("the antivirus test string reached the client");
    } else if (!replaced || comparison.identical) {
      account_.Fail("the message was not replaced");
    } else {
      account_.Line(
          "  outcome:         replaced by the checker's notice; the test string did "
          "not reach the client");
    }
    return;
  }
  if (!comparison.identical) {
    account_.Fail("the message differs from what the server sent");
    return;
  }
  std::string apart;
  if (comparison.mimeVersionAdded) {
    apart = "the added line \"MIME-Version: 1.0\"";
  }
  if (tagged) {
    apart += std::string(apart.empty() ? "" : " and ") + "spamd's X-Spam fields";
  }
  account_.Line("  outcome:         identical to what the server sent" +
                (apart.empty() ? std::string() : ", apart from " + apart));
}

int DemoRun::Finish() {
  const std::string bye = Exchange("QUIT", false, nullptr);
  account_.Line("QUIT: " + (bye.size() >= 2 ? bye.substr(0, bye.size() - 2) : bye));
  guard_.Stop();
  mailbox_.Stop();
  if (account_.Failed()) {
    out_ << "demo: FAILED (" << account_.Failures().size() << " problem"
         << (account_.Failures().size() == 1 ? "" : "s") << ")\n";
    if (!options_.verbose) {
      std::fputs(logger_.Kept().c_str(), stderr);
    }
    return 1;
  }
  out_ << "demo: every message came through as it should\n";
  return 0;
}

bool DemoRun::ExpectOk(const std::string& command, const std::string& status) {
  if (status.rfind("+OK", 0) != 0) {
    account_.Fail(command + " was not answered +OK: " +
                  (status.empty() ? "no answer" : status.substr(0, status.size() - 2)));
    return false;
  }
  return true;
}

std::string DemoRun::Exchange(const std::string& command, bool multiLine, std::string* body) {
  if (account_.Failed() && command != "QUIT") {
    return std::string();
  }
  client_.Send(command + "\r\n");
  std::string status = client_.StatusLine();
  if (ExpectOk(command, status) && multiLine && body != nullptr) {
    *body = client_.Body();
    if (body->empty()) {
      account_.Fail(command + ": the multi-line answer did not end");
    }
  }
  return status;
}

std::vector<checker::CheckDecision> DemoRun::TakeDecisions() {
  std::lock_guard<std::mutex> lock(decisionsMutex_);
  std::vector<checker::CheckDecision> taken;
  taken.swap(decisions_);
  return taken;
}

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
  DemoRun run(options, out);
  if (!run.Start()) {
    return 1;
  }
  run.Login();
  run.Listings();
  for (size_t i = 0; i < run.MessageCount(); ++i) {
    run.Retrieve(i);
  }
  return run.Finish();
}

}  // namespace app
