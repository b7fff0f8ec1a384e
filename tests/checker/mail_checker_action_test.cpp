// What each action (replace, tag, log) makes of each verdict: what the
// client gets, whether it is deferred, and what the log line says; the
// in-place rewrite of messages too large to hold.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "checker/antivirus_test_string.h"
#include "checker/mail_checker.h"
#include "checker/virus_tag.h"
#include "framework/host.h"
#include "framework/log_level.h"

namespace checker {
namespace {

struct Closer {
  void operator()(HostObject* o) const {
    if (o != nullptr) host::CloseObject(o);
  }
};
using ScopedIo = std::unique_ptr<HostObject, Closer>;

std::string ReadAllOf(HostObject* io) {
  std::string out;
  std::string buffer(65536, '\0');
  uint64_t offset = 0;
  for (;;) {
    uint32_t n = 0;
    if (HostFailed(host::ReadAt(io, &n, offset, buffer.data(), 65536)) || n == 0) break;
    out.append(buffer.data(), n);
    offset += n;
  }
  return out;
}

bool WriteAllTo(HostObject* io, const std::string& bytes) {
  uint64_t offset = 0;
  while (offset < bytes.size()) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(65536, bytes.size() - offset));
    uint32_t written = 0;
    if (HostFailed(host::WriteAt(io, &written, offset, bytes.data() + offset, n))) return false;
    offset += written;
  }
  return true;
}

size_t FileCount(const std::string& dir) {
  size_t count = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      count += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(d);
  }
  return count;
}

const std::string kHead =
    "From: Alice <alice@example.org>\r\nSubject: Hello there\r\nMessage-ID: <m1@example.org>\r\n";
const std::string kForged = "X-Pop3guard-Virus: clean\r\n";
const std::string kClean = kHead + "\r\nJust text.\r\n..a dot line\r\nBye";
const std::string kForgedClean = kHead + kForged + "\r\nJust text.\r\nBye";
const std::string kInfected = kHead + "\r\nHere:\r\n" + AntivirusTestString() + "\r\nBye";
const std::string kListing = "1 1200\r\n2 " + AntivirusTestString();
const std::string kTag = "X-Pop3guard-Virus: infected (antivirus test string)\r\n";

// The same message with `field` at the end of its header.
std::string WithField(const std::string& message, const std::string& field) {
  const size_t end = message.find("\r\n\r\n") + 2;
  return message.substr(0, end) + field + message.substr(end);
}

enum class Scanner { kBuiltIn, kDown };
enum class Delivered { kUnchanged, kAsWanted, kNotice, kNone };

struct ActionCase {
  const char* name;
  CheckAction action;
  Scanner scanner;
  OnScannerError onError;
  std::string message;
  host::AnsweredCommand answered;
  // Expected:
  Delivered delivered;
  std::string want;  // kAsWanted: the content afterwards
  bool deferred;
  bool tagged;
  framework::LogLevel level;
  const char* logged;  // in the decision's log line
};

TEST(MailCheckerActionTest, EachActionWithEachVerdict) {
  using AC = host::AnsweredCommand;
  using L = framework::LogLevel;
  const CheckAction kReplace = CheckAction::kReplace;
  const CheckAction kTagIt = CheckAction::kTag;
  const CheckAction kLog = CheckAction::kLog;
  const OnScannerError kDefer = OnScannerError::kDefer;
  const OnScannerError kReject = OnScannerError::kReject;
  const OnScannerError kPass = OnScannerError::kPass;
  const std::vector<ActionCase> cases = {
      // replace: today's behaviour.
      {"replace, clean", kReplace, Scanner::kBuiltIn, kDefer, kClean, AC::kRetr,
       Delivered::kUnchanged, "", false, false, L::kInfo, ": clean, passed"},
      {"replace, a forged field stays", kReplace, Scanner::kBuiltIn, kDefer, kForgedClean,
       AC::kRetr, Delivered::kUnchanged, "", false, false, L::kInfo, ": clean, passed"},
      {"replace, infected", kReplace, Scanner::kBuiltIn, kDefer, kInfected, AC::kRetr,
       Delivered::kNotice, "", false, false, L::kInfo,
       "infected (antivirus test string), replaced by a notice"},
      {"replace, an infected listing", kReplace, Scanner::kBuiltIn, kDefer, kListing, AC::kList,
       Delivered::kNone, "", true, false, L::kWarning, "deferred"},
      // tag.
      {"tag, clean", kTagIt, Scanner::kBuiltIn, kDefer, kClean, AC::kRetr, Delivered::kUnchanged,
       "", false, false, L::kInfo, ": clean, passed"},
      {"tag, a clean message loses its forged field", kTagIt, Scanner::kBuiltIn, kDefer,
       kForgedClean, AC::kRetr, Delivered::kAsWanted, kHead + "\r\nJust text.\r\nBye", false, false,
       L::kInfo, ": clean, passed"},
      {"tag, infected", kTagIt, Scanner::kBuiltIn, kDefer, kInfected, AC::kRetr,
       Delivered::kAsWanted, WithField(kInfected, kTag), false, true, L::kWarning,
       "infected (antivirus test string), delivered with X-Pop3guard-Virus (action tag)"},
      {"tag, infected with a forged field: ours only", kTagIt, Scanner::kBuiltIn, kDefer,
       WithField(kInfected, kForged), AC::kTop, Delivered::kAsWanted, WithField(kInfected, kTag),
       false, true, L::kWarning, "delivered with X-Pop3guard-Virus (action tag)"},
      {"tag, an infected listing is delivered untagged", kTagIt, Scanner::kBuiltIn, kDefer,
       kListing, AC::kUidl, Delivered::kUnchanged, "", false, false, L::kWarning,
       "delivered untagged (action tag) (antivirus test string; a UIDL listing, not a message: "
       "delivered untagged)"},
      {"tag, scanner down, defer", kTagIt, Scanner::kDown, kDefer, kInfected, AC::kRetr,
       Delivered::kNone, "", true, false, L::kWarning, "not checked (scanner error), deferred"},
      {"tag, scanner down, reject", kTagIt, Scanner::kDown, kReject, kClean, AC::kRetr,
       Delivered::kNotice, "", false, false, L::kWarning,
       "not checked (scanner error), replaced by a notice"},
      {"tag, scanner down, pass: unchecked and untagged", kTagIt, Scanner::kDown, kPass,
       kForgedClean, AC::kRetr, Delivered::kAsWanted, kHead + "\r\nJust text.\r\nBye", false, false,
       L::kWarning, "not checked (scanner error), passed"},
      // log.
      {"log, clean", kLog, Scanner::kBuiltIn, kDefer, kClean, AC::kRetr, Delivered::kUnchanged, "",
       false, false, L::kInfo, ": clean, passed"},
      {"log, infected", kLog, Scanner::kBuiltIn, kDefer, WithField(kInfected, kForged), AC::kRetr,
       Delivered::kUnchanged, "", false, false, L::kWarning,
       "infected (antivirus test string), delivered unchanged (action log)"},
      {"log, an infected listing", kLog, Scanner::kBuiltIn, kDefer, kListing, AC::kList,
       Delivered::kUnchanged, "", false, false, L::kWarning,
       "delivered unchanged (action log) (antivirus test string; a LIST listing, not a message: "
       "delivered unchanged)"},
      {"log, scanner down, defer", kLog, Scanner::kDown, kDefer, kClean, AC::kRetr,
       Delivered::kNone, "", true, false, L::kWarning, "deferred"},
      {"log, scanner down, reject", kLog, Scanner::kDown, kReject, kInfected, AC::kRetr,
       Delivered::kNotice, "", false, false, L::kWarning, "replaced by a notice"},
  };
  char pattern[] = "/tmp/checker_action_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  framework::Host host;
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerOptions options;
    options.action = c.action;
    options.onScannerError = c.onError;
    if (c.scanner == Scanner::kDown) {
      options.clamdAddress = "unix:" + root + "/no-clamd.sock";
    }
    const std::string quarantine = root + "/" + std::to_string(&c - cases.data());
    options.quarantineDir = quarantine;
    MailChecker checker(host, options);
    std::string error;
    ASSERT_TRUE(checker.Prepare(&error)) << error;
    ScopedIo io(host.NewTempIo());
    ASSERT_TRUE(WriteAllTo(io.get(), c.message));
    MessageOrigin origin;
    origin.answered = c.answered;
    const CheckDecision d = checker.Check(io.get(), 0, origin);
    const std::string after = ReadAllOf(io.get());
    EXPECT_EQ(d.deferred, c.deferred) << d.detail;
    EXPECT_EQ(d.tagged, c.tagged);
    EXPECT_EQ(d.action, c.action);
    switch (c.delivered) {
      case Delivered::kUnchanged:
        EXPECT_EQ(after, c.message);
        break;
      case Delivered::kAsWanted:
        EXPECT_EQ(after, c.want);
        break;
      case Delivered::kNotice:
        EXPECT_NE(after.find("X-Mail-Checker: "), std::string::npos) << after;
        break;
      case Delivered::kNone:
        break;  // not delivered
    }
    EXPECT_EQ(d.replaced, c.delivered == Delivered::kNotice);
    // Only what is replaced is quarantined: tagged and logged mail is not.
    EXPECT_EQ(FileCount(quarantine + "/new"), d.replaced ? 1u : 0u);
    EXPECT_EQ(DecisionLevel(d), c.level);
    EXPECT_NE(DescribeDecision(d).find(c.logged), std::string::npos) << DescribeDecision(d);
  }
  const std::string cmd = "rm -rf '" + root + "'";
  [[maybe_unused]] const int rc = std::system(cmd.c_str());
}

TEST(MailCheckerActionTest, TheSubjectPrefixGoesOnInfectedMailOnly) {
  framework::Host host;
  CheckerOptions options;
  options.action = CheckAction::kTag;
  options.tagSubjectPrefix = "[VIRUS]";
  MailChecker checker(host, options);
  for (const bool infected : {false, true}) {
    SCOPED_TRACE(infected);
    ScopedIo io(host.NewTempIo());
    ASSERT_TRUE(WriteAllTo(io.get(), infected ? kInfected : kClean));
    checker.Check(io.get(), 0);
    const std::string after = ReadAllOf(io.get());
    EXPECT_EQ(after.find("Subject: [VIRUS] Hello there\r\n") != std::string::npos, infected)
        << after;
    EXPECT_EQ(after.find(kTag) != std::string::npos, infected) << after;
  }
}

// A message above the bytes held: its header block is written again and the
// rest moved behind it, up or down, byte for byte.
TEST(MailCheckerActionTest, LargeMessagesAreRewrittenInPlace) {
  std::string body;
  for (int i = 0; body.size() < 3 * 1024 * 1024 + 777; ++i) {
    body += "line " + std::to_string(i) + " of a large message\r\n";
  }
  const std::string infected = kHead + kForged + "\r\n" + AntivirusTestString() + "\r\n" + body;
  const std::string forgedClean = kHead + kForged + "\r\n" + body;
  framework::Host host;
  CheckerOptions options;
  options.action = CheckAction::kTag;
  options.tagSubjectPrefix = "[VIRUS]";
  MailChecker checker(host, options);
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"infected: grown", infected,
       WithVirusTag(infected, VirusTagValue("antivirus test string"), "[VIRUS]")},
      {"clean: the forged field removed", forgedClean, kHead + "\r\n" + body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedIo io(host.NewTempIo());
    ASSERT_TRUE(WriteAllTo(io.get(), c.message));
    const CheckDecision d = checker.Check(io.get(), 0);
    EXPECT_FALSE(d.deferred) << d.detail;
    const std::string after = ReadAllOf(io.get());
    EXPECT_EQ(after.size(), c.want.size());
    EXPECT_TRUE(after == c.want);  // not printed: megabytes
  }
}

TEST(MailCheckerActionTest, AHeaderTooLongOrAFailedWriteDefers) {
  std::string longHead = kHead;
  while (longHead.size() <= 256 * 1024) {
    longHead += "X-Filler: " + std::string(70, 'f') + "\r\n";
  }
  framework::Host host;
  CheckerOptions options;
  options.action = CheckAction::kTag;
  MailChecker checker(host, options);
  {
    ScopedIo io(host.NewTempIo());
    ASSERT_TRUE(WriteAllTo(io.get(), longHead + "\r\nbody"));
    const CheckDecision d = checker.Check(io.get(), 0);
    EXPECT_TRUE(d.deferred);
    EXPECT_EQ(d.detail,
              "its header block is longer than 262144 bytes, so the X-Pop3guard-Virus field "
              "cannot be removed");
  }
  {
    ScopedIo io(host.NewTempIo());
    ASSERT_TRUE(WriteAllTo(io.get(), kInfected));
    host.Faults().FailNth(framework::HostOp::kWriteAt, 1, ERR_INTERNAL);
    const CheckDecision d = checker.Check(io.get(), 0);
    host.Faults().Clear();
    EXPECT_TRUE(d.deferred);
    EXPECT_EQ(d.verdict, CheckVerdict::kInfected);
    EXPECT_NE(d.detail.find("the message could not be written with its X-Pop3guard-Virus field "
                            "added"),
              std::string::npos)
        << d.detail;
    // Nothing half-moved reaches anyone: the message is cut.
    EXPECT_EQ(ReadAllOf(io.get()), "");
  }
}

TEST(MailCheckerActionTest, TheOptionsLineNamesTheAction) {
  CheckerOptions options;
  EXPECT_EQ(DescribeOptions(options), "built-in test-string check");
  options.action = CheckAction::kTag;
  options.tagSubjectPrefix = "[VIRUS]";
  EXPECT_EQ(DescribeOptions(options),
            "built-in test-string check, infected mail tagged with X-Pop3guard-Virus (action "
            "tag, Subject prefix \"[VIRUS]\")");
  options.action = CheckAction::kLog;
  EXPECT_EQ(DescribeOptions(options),
            "built-in test-string check, infected mail only logged (action log)");
}

}  // namespace
}  // namespace checker
