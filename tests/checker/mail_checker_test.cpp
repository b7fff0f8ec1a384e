#include "checker/mail_checker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checker/antivirus_test_string.h"
#include "framework/host.h"

namespace checker {
namespace {

// Host IO helpers of this test.
std::string ReadAllOf(HostObject* io) {
  std::string out;
  char buffer[65536];
  uint64_t offset = 0;
  for (;;) {
    uint32_t n = 0;
    // A failed read ends the loop just like the end of the content, so callers see a string that
    // is too short.
    if (HostFailed(host::ReadAt(io, &n, offset, buffer, sizeof(buffer))) || n == 0) break;
    out.append(buffer, n);
    offset += n;
  }
  return out;
}

// Cuts the object to zero first, so that no old bytes stay behind a shorter content. ASSERT_*
// leaves only this function; the caller carries on after a failure.
void WriteAllTo(HostObject* io, const std::string& bytes) {
  ASSERT_TRUE(HostSucceeded(host::SetSize(io, 0)));
  uint64_t offset = 0;
  while (offset < bytes.size()) {
    // At most 64 KiB a write: 150000 bytes go out as 65536, 65536 and 18928. The explicit size_t
    // gives std::min one common type.
    const auto n = static_cast<uint32_t>(std::min<size_t>(65536, bytes.size() - offset));
    uint32_t written = 0;
    ASSERT_TRUE(HostSucceeded(host::WriteAt(io, &written, offset, bytes.data() + offset, n)));
    offset += written;
  }
}

// Closes a host object at the end of a scope.
struct Closer {
  void operator()(HostObject* o) const {
    if (o != nullptr) host::CloseObject(o);
  }
};
using ScopedIo = std::unique_ptr<HostObject, Closer>;

// A folder of scanner scripts, removed at the end.
class ScriptDir {
 public:
  ScriptDir() {
    char pattern[] = "/tmp/checker_test_XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) path_ = made;
  }
  ~ScriptDir() {
    // Without a folder there is nothing to remove, and the command must not be run with an empty
    // path.
    if (path_.empty()) return;
    const std::string cmd = "rm -rf '" + path_ + "'";
    [[maybe_unused]] const int rc = std::system(cmd.c_str());
  }
  // A copy would remove the folder a second time, or while the other one still uses it.
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes an executable shell script and answers its path. The same name overwrites the earlier
  // script, which the table of scanner cases relies on.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream closes the file at the end of the statement. That has to happen before
    // the script is started, since a file still open for writing cannot be executed on Linux.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }

 private:
  std::string path_;
};

// X-Other is there to be lost: a notice keeps the five fields above it and drops the rest. The
// blank line is left to the users of this constant.
const std::string kHeaders =
    "From: Alice <alice@example.org>\r\n"
    "To: Bob <bob@example.org>\r\n"
    "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
    "Subject: Hello there\r\n"
    "Message-ID: <m1@example.org>\r\n"
    "X-Other: dropped in the notice\r\n";

std::string CleanMessage() { return kHeaders + "\r\nJust text.\r\nBye"; }
std::string InfectedMessage() {
  return kHeaders + "\r\nHere it is:\r\n" + AntivirusTestString() + "\r\nBye";
}

class MailCheckerTest : public ::testing::Test {
 protected:
  // Gives the caller ownership of a temporary IO object with `content` in it. It writes through
  // host::WriteAt, so a write fault has to be armed after this call or it would hit the set-up.
  ScopedIo NewIo(const std::string& content) {
    ScopedIo io(host_.NewTempIo());
    EXPECT_NE(io, nullptr);
    WriteAllTo(io.get(), content);
    return io;
  }

  // Calls Check directly, with no Attach and no request. 77 is the process id handed in, which the
  // first test expects back in the decision.
  CheckDecision CheckWith(CheckerOptions options, const std::string& message, std::string* after) {
    MailChecker checker(host_, std::move(options));
    ScopedIo io = NewIo(message);
    const CheckDecision d = checker.Check(io.get(), 77);
    *after = ReadAllOf(io.get());
    return d;
  }

  framework::Host host_;
};

// Fits only messages made from kHeaders. The fields are compared with their CR LF, so a value that
// was cut or extended also fails.
void ExpectKeepsOriginalFields(const std::string& notice) {
  for (const char* field : {"From: Alice <alice@example.org>\r\n", "To: Bob <bob@example.org>\r\n",
                            "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n", "Subject: Hello there\r\n",
                            "Message-ID: <m1@example.org>\r\n"}) {
    EXPECT_NE(notice.find(field), std::string::npos) << field << " in\n" << notice;
  }
  EXPECT_EQ(notice.find("X-Other"), std::string::npos);
}

TEST_F(MailCheckerTest, BuiltInPassesACleanMessageUnchanged) {
  std::string after;
  const CheckDecision d = CheckWith({}, CleanMessage(), &after);
  EXPECT_EQ(d.verdict, CheckVerdict::kClean);
  EXPECT_FALSE(d.replaced);
  // The size is that of the message as it came in.
  EXPECT_EQ(d.messageBytes, CleanMessage().size());
  EXPECT_EQ(d.mailerPid, 77u);
  EXPECT_EQ(after, CleanMessage());
}

TEST_F(MailCheckerTest, BuiltInReplacesAnInfectedMessage) {
  std::string after;
  const CheckDecision d = CheckWith({}, InfectedMessage(), &after);
  EXPECT_EQ(d.verdict, CheckVerdict::kInfected);
  EXPECT_TRUE(d.replaced);
  EXPECT_EQ(d.detail, "antivirus test string");
  // The string may not survive anywhere in the notice, or the notice itself would be taken for an
  // infected message.
  EXPECT_EQ(after.find(AntivirusTestString()), std::string::npos);
  ExpectKeepsOriginalFields(after);
  EXPECT_NE(after.find("X-Mail-Checker: infected\r\n"), std::string::npos);
}

// Both lists hold substrings, so an entry such as "Date: " only asks for the field and leaves its
// value open.
struct HeaderCase {
  const char* name;
  std::string message;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST_F(MailCheckerTest, NoticeKeepsHeadersOfAnyShape) {
  const std::string sig = AntivirusTestString();
  // Unfolding removes just the line break and keeps the white space after it: "a long", CR LF,
  // tab, "subject line" becomes "a long", tab, "subject line". Names match in any case and are
  // written in the usual form, SUBJECT as Subject. A missing From, Date or Subject is filled in,
  // while a missing To or Message-ID is not made up.
  const std::vector<HeaderCase> cases = {
      {"folded headers",
       "From: Alice\r\n <alice@example.org>\r\nSubject: a long\r\n\tsubject line\r\n"
       "Date: Mon, 01 Jan 2024\r\n 10:00:00 +0000\r\n\r\n" +
           sig,
       {"From: Alice <alice@example.org>\r\n", "Subject: a long\tsubject line\r\n",
        "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"},
       {}},
      {"missing headers",
       "X-Only: this\r\n\r\n" + sig,
       {"From: Mail checker <postmaster@localhost>\r\n", "Date: ", "Subject: "},
       {"To:", "Message-ID:", "X-Only"}},
      {"LF-only input",
       "from: lf@example.org\nSUBJECT: lf only\nmessage-id: <lf@x>\n\n" + sig + "\n",
       {"From: lf@example.org\r\n", "Subject: lf only\r\n", "Message-ID: <lf@x>\r\n"},
       {"\n\n"}},
      {"no header block at all", sig, {"From: ", "Date: "}, {}},
  };
  for (const HeaderCase& c : cases) {
    std::string after;
    const CheckDecision d = CheckWith({}, c.message, &after);
    EXPECT_EQ(d.verdict, CheckVerdict::kInfected) << c.name;
    EXPECT_TRUE(d.replaced) << c.name;
    for (const std::string& s : c.present) {
      EXPECT_NE(after.find(s), std::string::npos) << c.name << ": " << s << "\n" << after;
    }
    for (const std::string& s : c.absent) {
      EXPECT_EQ(after.find(s), std::string::npos) << c.name << ": " << s << "\n" << after;
    }
    // CR LF line ends only.
    for (size_t i = 0; i < after.size(); ++i) {
      if (after[i] == '\n') {
        // The test for i > 0 comes first so that a line feed at the very start fails the check
        // instead of reading before the string.
        ASSERT_TRUE(i > 0 && after[i - 1] == '\r') << c.name;
      }
    }
  }
}

TEST_F(MailCheckerTest, PassAllLeavesEvenAnInfectedMessage) {
  CheckerOptions options;
  options.passAll = true;
  std::string after;
  const CheckDecision d = CheckWith(options, InfectedMessage(), &after);
  // With passAll an infected message is even reported as clean, so the verdict alone does not tell
  // that nothing was looked for.
  EXPECT_EQ(d.verdict, CheckVerdict::kClean);
  EXPECT_EQ(after, InfectedMessage());
}

// noticeMark is read only when `replaced` is true, which is why the other rows can leave it null.
struct ScannerCase {
  const char* name;
  std::string script;
  OnScannerError onError;
  CheckVerdict verdict;
  bool replaced;
  const char* noticeMark;  // in the result when replaced
};

TEST_F(MailCheckerTest, ExternalScannerVerdictsAndTheErrorSetting) {
  ScriptDir dir;
  // Exit code 0 means clean, 1 infected and 2 an error. Scripts with "cat >/dev/null" take in the
  // whole message before they exit; "does not read, infected" leaves it unread, and its exit code
  // still has to count. "exec" puts sleep in the shell's place, so that scanner is a single
  // process.
  const std::vector<ScannerCase> cases = {
      {"clean", "cat >/dev/null; exit 0", OnScannerError::kReject, CheckVerdict::kClean, false,
       nullptr},
      // Finds the body's text (and so nothing in the header fields that are
      // asked again for the notice).
      {"infected", "if grep -q 'Just text'; then echo 'stdin: Bad.Thing FOUND'; exit 1; fi; exit 0",
       OnScannerError::kPass, CheckVerdict::kInfected, true, "Finding: Bad.Thing\r\n"},
      {"error, reject", "cat >/dev/null; echo broken; exit 2", OnScannerError::kReject,
       CheckVerdict::kError, true, "X-Mail-Checker: not-checked"},
      {"error, pass", "cat >/dev/null; exit 2", OnScannerError::kPass, CheckVerdict::kError, false,
       nullptr},
      {"does not read, infected", "exit 1", OnScannerError::kReject, CheckVerdict::kInfected, true,
       "X-Mail-Checker: infected"},
      {"slow, times out", "exec sleep 60", OnScannerError::kReject, CheckVerdict::kError, true,
       "timed out"},
  };
  for (const ScannerCase& c : cases) {
    CheckerOptions options;
    options.scannerArgv = {dir.Script("scanner", c.script)};
    // One second for the scanner that never ends; a generous limit for the
    // others, which a slow machine must not turn into time-outs.
    const bool neverEnds = c.script.rfind("exec sleep", 0) == 0;
    // Chosen by how the script starts, so another endless script has to begin with "exec sleep"
    // too or its case would take two minutes.
    options.scannerTimeoutSeconds = neverEnds ? 1 : 120;
    options.onScannerError = c.onError;
    std::string after;
    // The message is the clean one in every row, so each verdict comes from the script alone.
    const CheckDecision d = CheckWith(options, CleanMessage(), &after);
    EXPECT_EQ(d.verdict, c.verdict) << c.name << ": " << d.detail;
    EXPECT_EQ(d.replaced, c.replaced) << c.name;
    if (c.replaced) {
      ExpectKeepsOriginalFields(after);
      EXPECT_NE(after.find(c.noticeMark), std::string::npos) << c.name << "\n" << after;
    } else {
      EXPECT_EQ(after, CleanMessage()) << c.name;
    }
  }
}

TEST_F(MailCheckerTest, ScannerGetsThePlainMessageOnItsInput) {
  ScriptDir dir;
  // "$1" is the second entry of scannerArgv, the file the script copies its input to.
  const std::string copy = dir.Script("copy", "cat > \"$1\"; exit 0");
  char path[] = "/tmp/checker_copy_XXXXXX";
  // mkstemp creates the file and so reserves the name; the descriptor is not needed, as the script
  // opens the path itself.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  CheckerOptions options;
  options.scannerArgv = {copy, path};
  std::string after;
  // The message carries the test string and still counts as clean: with an external scanner set,
  // its exit code 0 decides and not the built-in search.
  EXPECT_EQ(CheckWith(options, InfectedMessage(), &after).verdict, CheckVerdict::kClean);
  std::ifstream in(path, std::ios::binary);
  // The extra brackets around the first argument are needed; without them the line would declare a
  // function.
  const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  EXPECT_EQ(seen, InfectedMessage());
}

TEST_F(MailCheckerTest, LargeMessageIsStreamedToTheScanner) {
  ScriptDir dir;
  // The exit code is that of tr, 0, hence a clean verdict, and the printed count becomes the
  // detail. tr removes the padding that some versions of wc add.
  const std::string counter = dir.Script("count", "wc -c | tr -d ' '");
  ScopedIo io(host_.NewTempIo());
  // 20 MB written in pieces; the host spills it to a file.
  const std::string piece(1024 * 1024, 'm');
  const uint64_t total = 20 * piece.size();
  for (uint64_t off = 0; off < total; off += piece.size()) {
    const HostError rc =
        host::WriteAt(io.get(), nullptr, off, piece.data(), static_cast<uint32_t>(piece.size()));
    ASSERT_TRUE(HostSucceeded(rc));
  }
  CheckerOptions options;
  options.scannerArgv = {counter};
  MailChecker checker(host_, options);
  const CheckDecision d = checker.Check(io.get(), 0);
  EXPECT_EQ(d.verdict, CheckVerdict::kClean) << d.detail;
  // 20 * 1048576 = 20971520. A byte lost or sent twice on the way to the scanner would change this
  // number.
  EXPECT_EQ(d.detail, std::to_string(total));
  EXPECT_EQ(d.messageBytes, total);
  uint64_t size = 0;
  ASSERT_TRUE(HostSucceeded(host::GetSize(io.get(), &size)));
  // A clean message keeps its size, so streaming it out has not altered the object.
  EXPECT_EQ(size, total);
}

TEST_F(MailCheckerTest, UnreadableMessageFollowsTheErrorSetting) {
  for (OnScannerError setting : {OnScannerError::kReject, OnScannerError::kPass}) {
    CheckerOptions options;
    options.onScannerError = setting;
    MailChecker checker(host_, options);
    ScopedIo io = NewIo(CleanMessage());
    // Armed after NewIo and right before Check, so the first read that fails is the checker's own.
    host_.Faults().FailNth(framework::HostOp::kReadAt, 1, ERR_INTERNAL);
    const CheckDecision d = checker.Check(io.get(), 0);
    host_.Faults().Clear();
    EXPECT_EQ(d.verdict, CheckVerdict::kError);
    const std::string after = ReadAllOf(io.get());
    if (setting == OnScannerError::kReject) {
      EXPECT_TRUE(d.replaced);
      EXPECT_NE(after.find("X-Mail-Checker: not-checked"), std::string::npos);
      // Only the first read fails, so the header fields can still be fetched for the notice after
      // the scan has failed.
      ExpectKeepsOriginalFields(after);
    } else {
      EXPECT_FALSE(d.replaced);
      EXPECT_EQ(after, CleanMessage());
    }
  }
}

TEST_F(MailCheckerTest, NoticeThatCannotBeWrittenLeavesNothingOfTheMessage) {
  MailChecker checker(host_, {});
  ScopedIo io = NewIo(InfectedMessage());
  // Must come after NewIo, which writes the message with the same host call.
  host_.Faults().FailNth(framework::HostOp::kWriteAt, 1, ERR_INTERNAL);
  const CheckDecision d = checker.Check(io.get(), 0);
  host_.Faults().Clear();
  EXPECT_EQ(d.verdict, CheckVerdict::kInfected);
  // Not replaced, yet the content has to be empty: when the notice cannot be stored, losing the
  // message is preferred to leaving an infected one.
  EXPECT_FALSE(d.replaced);
  EXPECT_NE(d.detail.find("could not be written"), std::string::npos);
  EXPECT_EQ(ReadAllOf(io.get()), "");
}

TEST_F(MailCheckerTest, AnswersMailCheckRequestsSentBelowItsSource) {
  uint32_t mailerPidId = 0;
  ASSERT_TRUE(
      HostSucceeded(host::RegisterCustomProperty(host_.Root(), &mailerPidId, "MAILER_PID", 0)));
  ASSERT_NE(mailerPidId, 0u);
  HostObject* source = host_.NewObject(nullptr, 0);
  // A child of `source`. The checker is attached to the parent only, so the requests below have to
  // travel up to it.
  HostObject* target = host_.NewObject(source, 0);  // a session's message target

  MailChecker checker(host_, {});
  std::vector<CheckDecision> seen;
  // The observer refers to `seen`, which therefore has to stay alive as long as checks can run.
  checker.SetObserver([&seen](const CheckDecision& d) { seen.push_back(d); });
  ASSERT_EQ(checker.Attach(source), ERR_OK);
  EXPECT_EQ(checker.Attach(source), ERR_UNEXPECTED);  // once only

  ScopedIo io = NewIo(InfectedMessage());
  // The process id travels as a property on the message's IO object, not on the session object the
  // request is sent on.
  host::SetDwordProperty(io.get(), mailerPidId, 4242);
  EXPECT_EQ(host::SendMessage(target, MSGCLS_MAIL_CHECK, 0, io.get(), nullptr, MSG_BUFFER_NONE),
            ERR_OK);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].verdict, CheckVerdict::kInfected);
  EXPECT_EQ(seen[0].mailerPid, 4242u);
  EXPECT_EQ(ReadAllOf(io.get()).find(AntivirusTestString()), std::string::npos);

  // Another message id of the class is not a check request.
  host::SendMessage(target, MSGCLS_MAIL_CHECK, 1, io.get(), nullptr, MSG_BUFFER_NONE);
  // The count is still 1, so the request with id 1 did not lead to a check.
  EXPECT_EQ(seen.size(), 1u);

  // From here the same request goes past the checker, and only then is the source closed.
  checker.Detach();
  host::SendMessage(target, MSGCLS_MAIL_CHECK, 0, io.get(), nullptr, MSG_BUFFER_NONE);
  EXPECT_EQ(seen.size(), 1u);
  host::CloseObject(source);
}

// A request without MAILER_PID asks the hook, with the object the request
// was sent on; one that carries it does not.
TEST_F(MailCheckerTest, AsksForTheClientProcessWhenTheRequestHasNone) {
  uint32_t mailerPidId = 0;
  ASSERT_TRUE(
      HostSucceeded(host::RegisterCustomProperty(host_.Root(), &mailerPidId, "MAILER_PID", 0)));
  HostObject* source = host_.NewObject(nullptr, 0);
  HostObject* target = host_.NewObject(source, 0);
  std::vector<HostObject*> asked;
  CheckerOptions options;
  // Notes the object it is called with and answers a fixed id that cannot be mistaken for the one
  // a request carries.
  options.clientProcessOf = [&asked](HostObject* sentOn) {
    asked.push_back(sentOn);
    return 777u;
  };
  MailChecker checker(host_, options);
  std::vector<uint32_t> pids;
  checker.SetObserver([&pids](const CheckDecision& d) { pids.push_back(d.mailerPid); });
  ASSERT_EQ(checker.Attach(source), ERR_OK);
  const struct {
    uint32_t carried;
    uint32_t logged;
    size_t asks;
  } cases[] = {{0, 777, 1}, {4242, 4242, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.carried);
    asked.clear();
    ScopedIo io = NewIo(CleanMessage());
    host::SetDwordProperty(io.get(), mailerPidId, c.carried);
    EXPECT_EQ(host::SendMessage(target, MSGCLS_MAIL_CHECK, 0, io.get(), nullptr, MSG_BUFFER_NONE),
              ERR_OK);
    // ASSERT and not EXPECT, since back() on an empty vector is undefined.
    ASSERT_FALSE(pids.empty());
    EXPECT_EQ(pids.back(), c.logged);
    EXPECT_EQ(asked.size(), c.asks);
    if (!asked.empty()) {
      // The hook gets the session's object the request was sent on, not the source the checker is
      // attached to.
      EXPECT_EQ(asked[0], target);
    }
  }
  checker.Detach();
  host::CloseObject(source);
}

// The origin hook is asked with the object the request was sent on; what
// it knows reaches the quarantine's record line, "unknown" for the rest.
TEST_F(MailCheckerTest, TheQuarantinedCopyRecordsTheRequestsOrigin) {
  ScriptDir dir;
  const std::string q = dir.path() + "/q";
  HostObject* source = host_.NewObject(nullptr, 0);
  HostObject* target = host_.NewObject(source, 0);
  std::vector<HostObject*> asked;
  CheckerOptions options;
  options.quarantineDir = q;
  options.originOf = [&asked](HostObject* sentOn) {
    asked.push_back(sentOn);
    return MessageOrigin{"main", "al\r\nice", ""};
  };
  MailChecker checker(host_, options);
  std::string error;
  ASSERT_TRUE(checker.Prepare(&error)) << error;
  CheckDecision seen;
  checker.SetObserver([&seen](const CheckDecision& d) { seen = d; });
  ASSERT_EQ(checker.Attach(source), ERR_OK);
  ScopedIo io = NewIo(InfectedMessage());
  EXPECT_EQ(host::SendMessage(target, MSGCLS_MAIL_CHECK, 0, io.get(), nullptr, MSG_BUFFER_NONE),
            ERR_OK);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], target);
  EXPECT_EQ(seen.origin.route, "main");
  std::ifstream in(seen.quarantineFile, std::ios::binary);
  std::string record;
  std::getline(in, record);
  EXPECT_EQ(record.rfind("X-Pop3guard-Quarantine: route=main; user=al??ice; uidl=unknown; "
                         "verdict=infected (antivirus test string); time=",
                         0),
            0u)
      << record;
  checker.Detach();
  host::CloseObject(source);
}

TEST_F(MailCheckerTest, ChecksRunConcurrentlyFromManyThreads) {
  ScriptDir dir;
  // Without a match the `if` ends with status 0, so no explicit exit is needed for a clean
  // verdict.
  const std::string verdictByContent =
      dir.Script("grep", "if grep -q INFECTED-MARK; then echo 'stdin: Mark FOUND'; exit 1; fi");
  for (bool external : {false, true}) {
    CheckerOptions options;
    if (external) options.scannerArgv = {verdictByContent};
    MailChecker checker(host_, options);
    // Atomic because the observer is called from all the sending threads.
    std::atomic<int> decisions{0};
    checker.SetObserver([&decisions](const CheckDecision&) { ++decisions; });
    HostObject* source = host_.NewObject(nullptr, 0);
    ASSERT_EQ(checker.Attach(source), ERR_OK);

    constexpr int kThreads = 8;
    constexpr int kChecks = 6;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kChecks; ++i) {
          // Alternates within a thread and between neighbours: thread 0 starts with an infected
          // message, thread 1 with a clean one. Mixed-up results of parallel checks would thus
          // show.
          const bool bad = (t + i) % 2 == 0;
          const std::string text =
              kHeaders + "\r\n" +
              (bad ? (external ? "INFECTED-MARK" : AntivirusTestString()) : "ok");
          // Each check has its own IO object; the checker, the host and the source are what the
          // threads share.
          ScopedIo io(host_.NewTempIo());
          WriteAllTo(io.get(), text);
          host::SendMessage(source, MSGCLS_MAIL_CHECK, 0, io.get(), nullptr, MSG_BUFFER_NONE);
          const std::string after = ReadAllOf(io.get());
          const bool replaced = after.find("X-Mail-Checker: infected") != std::string::npos;
          // Counts a missed finding, a clean message that was replaced and a clean message that
          // was changed in any way.
          if (replaced != bad || (!bad && after != text)) ++wrong;
        }
      });
    }
    // All senders must be done before the checker is detached and the source closed.
    for (std::thread& th : threads) th.join();
    checker.Detach();
    host::CloseObject(source);
    EXPECT_EQ(wrong.load(), 0) << (external ? "external" : "built-in");
    // 8 * 6 = 48 decisions for each kind of scanner; fewer would mean that a request was answered
    // without a check.
    EXPECT_EQ(decisions.load(), kThreads * kChecks);
  }
}

}  // namespace
}  // namespace checker
