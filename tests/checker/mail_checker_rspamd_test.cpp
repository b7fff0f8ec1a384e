// What the mail checker makes of each rspamd verdict (a scripted rspamd
// that answers by the message's content) under each setting: the content
// the client gets, the decision, and what the check request answers (a
// deferred message makes SendMessage fail).
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "checker/antivirus_test_string.h"
#include "checker/mail_checker.h"
#include "framework/host.h"
#include "tests/checker/fake_daemon.h"

namespace checker {
namespace {

using checker_test::FakeDaemon;
using checker_test::ReadSome;
using checker_test::WriteAll;

struct Closer {
  void operator()(HostObject* o) const {
    if (o != nullptr) host::CloseObject(o);
  }
};
using ScopedObject = std::unique_ptr<HostObject, Closer>;

std::string ReadAllOf(HostObject* io) {
  std::string out;
  char buffer[65536];
  uint64_t offset = 0;
  for (;;) {
    uint32_t n = 0;
    if (HostFailed(host::ReadAt(io, &n, offset, buffer, sizeof(buffer))) || n == 0) break;
    out.append(buffer, n);
    offset += n;
  }
  return out;
}

const std::string kHeaders =
    "From: Alice <alice@example.org>\r\nSubject: Hello there\r\nX-Spam-Flag: NO\r\n";
std::string Message(const std::string& body) { return kHeaders + "\r\n" + body + "\r\nBye"; }

// An rspamd that answers by a word in the message.
void RspamdByContent(int fd) {
  std::string in;
  char buffer[65536];
  size_t end = std::string::npos;
  for (;;) {
    end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t length = std::stoul(in.substr(in.find("Content-Length: ") + 16));
      if (in.size() >= end + 4 + length) break;
    }
    const ssize_t n = ReadSome(fd, buffer, sizeof(buffer));
    if (n <= 0) return;
    in.append(buffer, static_cast<size_t>(n));
  }
  const std::string message = in.substr(end + 4);
  std::string action = "add header";
  std::string symbols = R"("RULE":{"score":8.0})";
  if (message.find("WANT-REJECT") != std::string::npos) action = "reject";
  if (message.find("WANT-SOFT") != std::string::npos) action = "soft reject";
  if (message.find("WANT-NOTHING") != std::string::npos) action = "no action";
  if (message.find("WANT-VIRUS") != std::string::npos) {
    symbols = R"("CLAM_VIRUS":{"score":20.0,"options":["Test.Virus"]})";
  }
  const std::string body = R"({"score":8.0,"required_score":15.0,"action":")" + action +
                           R"(","symbols":{)" + symbols +
                           R"(},"milter":{"add_headers":{"X-Rspamd-Server":"test"}}})";
  WriteAll(fd,
           "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

class MailCheckerRspamdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/checker_rspamd_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    source_.reset(host_.NewObject(nullptr, 0));
  }
  void TearDown() override {
    source_.reset();
    const std::string cmd = "rm -rf '" + root_ + "'";
    [[maybe_unused]] const int rc = std::system(cmd.c_str());
  }

  HostError Request(const CheckerOptions& options, const std::string& message,
                    CheckDecision* decision, std::string* after,
                    host::AnsweredCommand answered = host::AnsweredCommand::kRetr) {
    MailChecker checker(host_, options);
    std::string error;
    EXPECT_TRUE(checker.Prepare(&error)) << error;
    checker.SetObserver([decision](const CheckDecision& d) { *decision = d; });
    EXPECT_EQ(checker.Attach(source_.get()), ERR_OK);
    ScopedObject io(host_.NewTempIo());
    uint32_t written = 0;
    host::WriteAt(io.get(), &written, 0, message.data(), static_cast<uint32_t>(message.size()));
    uint32_t answerProperty = host_.CustomPropertyId("POP3_ANSWER");
    if (answerProperty == 0) {
      EXPECT_EQ(host::RegisterCustomProperty(host_.Root(), &answerProperty, "POP3_ANSWER", 0),
                ERR_OK);
    }
    host::SetDwordProperty(io.get(), answerProperty, static_cast<uint32_t>(answered));
    const HostError rc =
        host::SendMessage(source_.get(), MSGCLS_MAIL_CHECK, 0, io.get(), nullptr, MSG_BUFFER_NONE);
    *after = ReadAllOf(io.get());
    return rc;
  }

  framework::Host host_;
  std::string root_;
  ScopedObject source_;
};

TEST_F(MailCheckerRspamdTest, EachVerdictWithEachSetting) {
  FakeDaemon rspamd(RspamdByContent);
  const std::string virusMessage = Message("WANT-VIRUS");
  const struct {
    const char* name;
    std::string message;
    bool up;
    RspamdReject reject;
    OnScannerError onError;
    // Expected:
    CheckVerdict verdict;
    bool deferred;
    bool replaced;
    bool rspamdFailed;
    CheckDecision::SpamTag tag;
    std::vector<std::string> marks;  // in the content afterwards
  } cases[] = {
      {"add header",
       Message("text"),
       true,
       RspamdReject::kTag,
       OnScannerError::kDefer,
       CheckVerdict::kClean,
       false,
       false,
       false,
       CheckDecision::SpamTag::kTagged,
       {"Subject: Hello there\r\nX-Spam-Flag: YES\r\nX-Spam-Score: 8.0 / 15.0\r\n"
        "X-Spam-Action: add header\r\nX-Spam-Symbols: RULE(8.0)\r\nX-Rspamd-Server: test\r\n\r\n"
        "text\r\nBye"}},
      {"no action",
       Message("WANT-NOTHING"),
       true,
       RspamdReject::kTag,
       OnScannerError::kDefer,
       CheckVerdict::kClean,
       false,
       false,
       false,
       CheckDecision::SpamTag::kTagged,
       {"Subject: Hello there\r\nX-Spam-Score: 8.0 / 15.0\r\nX-Spam-Action: no action\r\n"}},
      {"reject, tag",
       Message("WANT-REJECT"),
       true,
       RspamdReject::kTag,
       OnScannerError::kDefer,
       CheckVerdict::kClean,
       false,
       false,
       false,
       CheckDecision::SpamTag::kTagged,
       {"X-Spam-Flag: YES\r\n", "X-Spam-Action: reject\r\n"}},
      {"reject, replace",
       Message("WANT-REJECT"),
       true,
       RspamdReject::kReplace,
       OnScannerError::kDefer,
       CheckVerdict::kClean,
       false,
       true,
       false,
       CheckDecision::SpamTag::kTagged,
       {"X-Mail-Checker: rejected\r\n", "Reason: rspamd reject, score 8.0 / 15.0"}},
      {"virus",
       virusMessage,
       true,
       RspamdReject::kTag,
       OnScannerError::kPass,
       CheckVerdict::kInfected,
       false,
       true,
       false,
       CheckDecision::SpamTag::kNotAsked,
       {"X-Mail-Checker: infected\r\n", "Finding: Test.Virus\r\n"}},
      {"soft reject, defer",
       Message("WANT-SOFT"),
       true,
       RspamdReject::kTag,
       OnScannerError::kDefer,
       CheckVerdict::kError,
       true,
       false,
       true,
       CheckDecision::SpamTag::kNotAsked,
       {}},
      {"soft reject, reject",
       Message("WANT-SOFT"),
       true,
       RspamdReject::kTag,
       OnScannerError::kReject,
       CheckVerdict::kError,
       false,
       true,
       true,
       CheckDecision::SpamTag::kNotAsked,
       {"X-Mail-Checker: not-checked\r\n", "soft reject"}},
      {"down, pass: the sender's X-Spam fields still go",
       Message("text"),
       false,
       RspamdReject::kTag,
       OnScannerError::kPass,
       CheckVerdict::kError,
       false,
       false,
       true,
       CheckDecision::SpamTag::kNotAsked,
       {"Subject: Hello there\r\n\r\ntext\r\nBye"}},
      {"down, pass: the scan still finds the test string",
       Message(std::string(AntivirusTestString())),
       false,
       RspamdReject::kTag,
       OnScannerError::kPass,
       CheckVerdict::kInfected,
       false,
       true,
       true,
       CheckDecision::SpamTag::kNotAsked,
       {"X-Mail-Checker: infected\r\n"}},
  };
  for (const auto& c : cases) {
    CheckerOptions options;
    options.rspamdUrl = c.up ? rspamd.Address() : "unix:/nonexistent/rspamd.sock";
    options.rspamdReject = c.reject;
    options.onScannerError = c.onError;
    options.quarantineDir = root_ + "/q";
    CheckDecision decision;
    std::string after;
    const HostError rc = Request(options, c.message, &decision, &after);
    EXPECT_EQ(decision.verdict, c.verdict) << c.name << ": " << decision.detail;
    EXPECT_EQ(decision.deferred, c.deferred) << c.name;
    EXPECT_EQ(rc == ERR_OK, !c.deferred) << c.name;
    EXPECT_EQ(decision.replaced, c.replaced) << c.name;
    EXPECT_EQ(decision.rspamdFailed, c.rspamdFailed) << c.name;
    EXPECT_EQ(decision.spamTag, c.tag) << c.name;
    for (const std::string& mark : c.marks) {
      EXPECT_NE(after.find(mark), std::string::npos) << c.name << ":\n" << after;
    }
    if (!c.replaced && !c.deferred) {
      EXPECT_EQ(after.find("X-Spam-Flag: NO"), std::string::npos) << c.name;
    }
    if (c.replaced) {
      EXPECT_FALSE(decision.quarantineFile.empty()) << c.name;
    }
  }
}

TEST_F(MailCheckerRspamdTest, AListingIsNeverSentToRspamd) {
  FakeDaemon rspamd(RspamdByContent);
  CheckerOptions options;
  options.rspamdUrl = rspamd.Address();
  CheckDecision decision;
  std::string after;
  EXPECT_EQ(Request(options, "1 1200\r\n2 3400", &decision, &after, host::AnsweredCommand::kUidl),
            ERR_OK);
  EXPECT_EQ(after, "1 1200\r\n2 3400");
  EXPECT_EQ(decision.spamTag, CheckDecision::SpamTag::kNotAsked);
  EXPECT_EQ(rspamd.Connections(), 0);
}

TEST_F(MailCheckerRspamdTest, BadSettingsFailThePreparation) {
  const std::string badPassword = root_ + "/pw";
  std::ofstream(badPassword) << "two\rparts\n";
  const struct {
    const char* name;
    std::string url;
    std::string spamd;
    std::string passwordFile;
    const char* reason;
  } cases[] = {
      {"a bad URL", "ftp://x", "", "", "--rspamd wants http://HOST:PORT or unix:PATH"},
      {"with spamd", "http://127.0.0.1:11333", "unix:/x", "", "exclude each other"},
      {"a missing password file", "http://127.0.0.1:11333", "", root_ + "/none", "cannot read"},
      {"a password with a CR", "http://127.0.0.1:11333", "", badPassword, "printable ASCII"},
  };
  for (const auto& c : cases) {
    CheckerOptions options;
    options.rspamdUrl = c.url;
    options.spamdAddress = c.spamd;
    options.rspamdPasswordFile = c.passwordFile;
    MailChecker checker(host_, options);
    std::string error;
    EXPECT_FALSE(checker.Prepare(&error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find("parts"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace checker
