// What rspamd's verdict changes in a message: the field names taken from
// it, the Subject, the rewrite as a whole, and the client's judgement and
// request against a scripted daemon.
#include "checker/rspamd_fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "checker/rspamd_client.h"
#include "fake_daemon.h"

namespace checker {
namespace {

using checker_test::FakeDaemon;
using checker_test::ReadSome;
using checker_test::WriteAll;

TEST(RspamdFieldsTest, FieldNamesTable) {
  const struct {
    const char* name;
    RspamdFieldName want;
  } cases[] = {
      {"X-Spamd-Result", RspamdFieldName::kTaken},
      {"x-rspamd-server", RspamdFieldName::kTaken},
      {"X-Spam-Level", RspamdFieldName::kTaken},
      {"Authentication-Results", RspamdFieldName::kTaken},
      {"X-Spam-Flag", RspamdFieldName::kOurs},
      {"x-spam-score", RspamdFieldName::kOurs},
      {"X-Spam-Action", RspamdFieldName::kOurs},
      {"X-Spam-Symbols", RspamdFieldName::kOurs},
      {"X-Mail-Checker", RspamdFieldName::kOurs},
      {"X-Pop3guard-Quarantine", RspamdFieldName::kOurs},
      {"Content-Type", RspamdFieldName::kStructural},
      {"Content-Transfer-Encoding", RspamdFieldName::kStructural},
      {"MIME-Version", RspamdFieldName::kStructural},
      {"Received", RspamdFieldName::kStructural},
      {"Subject", RspamdFieldName::kStructural},
      {"From", RspamdFieldName::kStructural},
      {"Reply-To", RspamdFieldName::kStructural},
      {"Return-Path", RspamdFieldName::kStructural},
      {"DKIM-Signature", RspamdFieldName::kStructural},
      {"X-", RspamdFieldName::kStructural},
      {"", RspamdFieldName::kMalformed},
      {"X-A:B", RspamdFieldName::kMalformed},
      {"X-A B", RspamdFieldName::kMalformed},
      {"X-A\r\nContent-Type", RspamdFieldName::kMalformed},
      {"X-\xc3\xa9", RspamdFieldName::kMalformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRspamdFieldName(c.name), c.want) << c.name;
  }
  EXPECT_EQ(CheckRspamdFieldName("X-" + std::string(74, 'a')), RspamdFieldName::kTaken);
  EXPECT_EQ(CheckRspamdFieldName("X-" + std::string(75, 'a')), RspamdFieldName::kMalformed);
}

TEST(RspamdFieldsTest, SubjectsAreCleaned) {
  EXPECT_EQ(CleanSubject("[SPAM] hi"), "[SPAM] hi");
  EXPECT_EQ(CleanSubject("a\r\nContent-Type: x"), "a  Content-Type: x");
  EXPECT_EQ(CleanSubject("=?UTF-8?B?w6k=?= kept"), "=?UTF-8?B?w6k=?= kept");
  EXPECT_EQ(CleanSubject("caf\xc3\xa9"), "=?UTF-8?B?Y2Fmw6k=?=");
  EXPECT_EQ(CleanSubject("bad \xff"), std::nullopt);
  EXPECT_EQ(CleanSubject("cut \xc3"), std::nullopt);
  // Long text: words of whole characters, none longer than 75.
  std::string long8;
  for (int i = 0; i < 40; ++i) long8 += "\xc3\xa9";
  const std::optional<std::string> words = CleanSubject(long8);
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(words->rfind("=?UTF-8?B?w6nDqcOp", 0), 0u) << *words;
  size_t start = 0;
  while (start < words->size()) {
    const size_t end = std::min(words->find(' ', start), words->size());
    EXPECT_LE(end - start, 75u);
    start = end + 1;
  }
  EXPECT_LE(CleanSubject(std::string(5000, 'a'))->size(), 900u);
}

RspamdResult Result(RspamdAction action, const std::string& text) {
  RspamdResult result;
  result.action = action;
  result.actionText = text;
  result.score = "8.5";
  result.requiredScore = "15.0";
  result.symbols = {{"POP3GUARD_TEST", "8.0", {"marker"}}, {"R_DUMMY", "0.5", {}}};
  return result;
}

const std::string kMessage =
    "From: a@example.org\r\n"
    "X-Spam-Flag: NO\r\n"
    "Subject: hello\r\n"
    "X-Spamd-Result: forged\r\n"
    " continued\r\n"
    "X-Old: 1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "X-Spamd-Result: in the body, kept\r\n";

TEST(RspamdFieldsTest, TheRewriteAddsOursAndRspamdsAndRemovesTheMessagesOwn) {
  RspamdResult result = Result(RspamdAction::kAddHeader, "add header");
  result.addHeaders = {{"X-Spamd-Result", "default: False [8.5 / 15.0]"},
                       {"Content-Type", "text/html"},
                       {"X-Spam-Flag", "NO"},
                       {"X-Evil", "a\r\nContent-Type: text/html"},
                       {"X-Bin", "caf\xc3\xa9"},
                       {"Authentication-Results", "example.org; none"}};
  result.removeHeaders = {"X-Old", "Received"};
  const RspamdRewrite rewrite = RspamdRewriteOf(result, true, "add header", false);
  EXPECT_EQ(rewrite.dropped,
            "left out of rspamd's answer: 1 not an X- or Authentication-Results field, 1 one of "
            "our own fields, 2 with a value not of printable ASCII or longer than 2000 bytes, 1 "
            "asked to be removed but not an X- or Authentication-Results field");
  EXPECT_EQ(ApplyRspamdRewrite(kMessage, rewrite),
            "From: a@example.org\r\n"
            "Subject: hello\r\n"
            "Content-Type: text/plain\r\n"
            "X-Spam-Flag: YES\r\n"
            "X-Spam-Score: 8.5 / 15.0\r\n"
            "X-Spam-Action: add header\r\n"
            "X-Spam-Symbols: POP3GUARD_TEST(8.0), R_DUMMY(0.5)\r\n"
            "X-Spamd-Result: default: False [8.5 / 15.0]\r\n"
            "Authentication-Results: example.org; none\r\n"
            "\r\n"
            "X-Spamd-Result: in the body, kept\r\n");
}

TEST(RspamdFieldsTest, TheSubjectIsRewrittenOnlyWhenAsked) {
  RspamdResult result = Result(RspamdAction::kRewriteSubject, "rewrite subject");
  result.subject = "[SPAM] hello\r\nBcc: x";
  const std::string rewritten =
      ApplyRspamdRewrite(kMessage, RspamdRewriteOf(result, true, "rewrite subject", true));
  EXPECT_EQ(rewritten.find("Subject: hello\r\n"), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("\r\nSubject: [SPAM] hello  Bcc: x\r\n\r\n"), std::string::npos)
      << rewritten;
  EXPECT_EQ(rewritten.find("\r\nBcc"), std::string::npos);
  // Not asked: the Subject stays.
  const std::string kept =
      ApplyRspamdRewrite(kMessage, RspamdRewriteOf(result, true, "add header", false));
  EXPECT_NE(kept.find("Subject: hello\r\n"), std::string::npos);
  // A message without a Subject gets one.
  const std::string added =
      ApplyRspamdRewrite("From: a\r\n\r\nbody", RspamdRewriteOf(result, true, "x", true));
  EXPECT_NE(added.find("\r\nSubject: [SPAM] hello  Bcc: x\r\n\r\nbody"), std::string::npos)
      << added;
}

TEST(RspamdFieldsTest, FieldsFromRspamdAreBounded) {
  RspamdResult result = Result(RspamdAction::kAddHeader, "add header");
  for (int i = 0; i < 40; ++i) {
    result.addHeaders.push_back({"X-F" + std::to_string(i), std::string(100, 'v')});
  }
  result.addHeaders.push_back({"X-Long", std::string(2001, 'v')});
  for (int i = 0; i < 2000; ++i) {
    result.symbols.push_back({"SYMBOL_" + std::to_string(i), "1.0", {}});
  }
  const RspamdRewrite rewrite = RspamdRewriteOf(result, false, "add header", false);
  EXPECT_NE(rewrite.dropped.find("24 over the bound of 16 fields or 8 KiB"), std::string::npos)
      << rewrite.dropped;
  EXPECT_NE(rewrite.dropped.find("1 with a value not of printable ASCII"), std::string::npos);
  EXPECT_LT(rewrite.fields.size(), kMaxSymbolsBytes + 8 * 1024 + 200);
  EXPECT_NE(rewrite.fields.find(", ...\r\n"), std::string::npos);
  EXPECT_EQ(rewrite.fields.find("X-Spam-Flag"), std::string::npos);
  // Every line of what is added within 998 bytes, every line a field or a
  // continuation.
  size_t start = 0;
  while (start < rewrite.fields.size()) {
    const size_t end = rewrite.fields.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 998u);
    start = end + 2;
  }
}

ScannerAddress Address(const std::string& text) {
  ScannerAddress address;
  std::string error;
  EXPECT_TRUE(RspamdClient::ParseUrl("--rspamd", text, &address, &error)) << error;
  return address;
}

RspamdClient Client(const std::string& url, RspamdReject reject = RspamdReject::kTag,
                    std::string password = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return RspamdClient(Address(url), std::move(password), reject, timeout, 1024 * 1024, 64 * 1024);
}

TEST(RspamdClientTest, UrlsAreParsed) {
  EXPECT_EQ(Address("http://127.0.0.1:11333").Describe(), "tcp:127.0.0.1:11333");
  EXPECT_EQ(Address("http://[::1]:11333/").Describe(), "tcp:[::1]:11333");
  EXPECT_EQ(Address("unix:/run/rspamd/normal.sock").Describe(), "unix:/run/rspamd/normal.sock");
  for (const char* bad : {"127.0.0.1:11333", "http://127.0.0.1", "http://host:0",
                          "http://host:1/checkv2", "http://u@host:1", "https://host:1", ""}) {
    ScannerAddress address;
    std::string error;
    EXPECT_FALSE(RspamdClient::ParseUrl("--rspamd", bad, &address, &error)) << bad;
    EXPECT_EQ(error.rfind("--rspamd wants ", 0), 0u) << error;
  }
}

TEST(RspamdClientTest, TheRequestHeadCarriesOnlySafeValues) {
  const RspamdClient client = Client("http://127.0.0.1:11333", RspamdReject::kTag, "s3cret");
  EXPECT_EQ(client.RequestHead(42, {"alice", "192.0.2.1", "pop3guard-7"}),
            "POST /checkv2 HTTP/1.1\r\nHost: 127.0.0.1:11333\r\nConnection: close\r\n"
            "Content-Length: 42\r\nUser: alice\r\nIP: 192.0.2.1\r\nQueue-Id: pop3guard-7\r\n"
            "Password: s3cret\r\n\r\n");
  const std::string head =
      Client("unix:/x").RequestHead(1, {"al\r\nice", std::string("1\0", 2), std::string(201, 'q')});
  EXPECT_EQ(head,
            "POST /checkv2 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            "Content-Length: 1\r\n\r\n");
}

TEST(RspamdClientTest, ActionsMapToOutcomes) {
  const std::string message = "Subject: hi\r\n\r\nbody";
  const struct {
    RspamdAction action;
    const char* text;
    RspamdReject reject;
    RspamdOutcome::Kind kind;
    bool flag;
  } cases[] = {
      {RspamdAction::kNoAction, "no action", RspamdReject::kTag, RspamdOutcome::Kind::kDelivered,
       false},
      {RspamdAction::kGreylist, "greylist", RspamdReject::kTag, RspamdOutcome::Kind::kDelivered,
       false},
      {RspamdAction::kAddHeader, "add header", RspamdReject::kTag, RspamdOutcome::Kind::kDelivered,
       true},
      {RspamdAction::kRewriteSubject, "rewrite subject", RspamdReject::kTag,
       RspamdOutcome::Kind::kDelivered, true},
      {RspamdAction::kSoftReject, "soft reject", RspamdReject::kTag, RspamdOutcome::Kind::kFailed,
       false},
      {RspamdAction::kReject, "reject", RspamdReject::kTag, RspamdOutcome::Kind::kDelivered, true},
      {RspamdAction::kReject, "reject", RspamdReject::kReplace, RspamdOutcome::Kind::kRejected,
       true},
  };
  for (const auto& c : cases) {
    RspamdResult result = Result(c.action, c.text);
    result.subject = "[SPAM] hi";
    const RspamdOutcome outcome = Client("unix:/x", c.reject).Judge(result, message);
    EXPECT_EQ(outcome.kind, c.kind) << c.text;
    EXPECT_EQ(outcome.spam, c.flag && c.kind != RspamdOutcome::Kind::kFailed) << c.text;
    if (c.kind == RspamdOutcome::Kind::kDelivered) {
      EXPECT_EQ(outcome.rewritten.find("X-Spam-Flag: YES\r\n") != std::string::npos, c.flag)
          << c.text;
      EXPECT_NE(outcome.rewritten.find("X-Spam-Action: " + std::string(c.text) + "\r\n"),
                std::string::npos)
          << c.text;
      EXPECT_EQ(outcome.rewritten.find("Subject: [SPAM] hi") != std::string::npos,
                c.action == RspamdAction::kRewriteSubject)
          << c.text;
      EXPECT_EQ(outcome.detail.rfind(std::string(c.text) + ", score 8.5 / 15.0", 0), 0u)
          << outcome.detail;
    }
  }
  EXPECT_EQ(
      Client("unix:/x").Judge(Result(RspamdAction::kSoftReject, "soft reject"), message).detail,
      "rspamd unix:/x answered soft reject, score 8.5 / 15.0");
}

TEST(RspamdClientTest, AVirusSymbolIsAFindingWhateverTheAction) {
  const struct {
    RspamdSymbol symbol;
    bool infected;
    const char* signature;
  } cases[] = {
      {{"CLAM_VIRUS", "20", {"Eicar-Signature", "other"}}, true, "Eicar-Signature"},
      {{"SOPHOS_VIRUS", "20", {}}, true, "SOPHOS_VIRUS"},
      {{"CLAM_VIRUS", "20", {"bad\r\nname"}}, true, "bad"},
      {{"CLAM_VIRUS_FAIL", "0", {"failed to scan"}}, false, ""},
      {{"_VIRUS", "1", {}}, false, ""},
      {{"VIRUSES", "1", {}}, false, ""},
  };
  for (const auto& c : cases) {
    RspamdResult result = Result(RspamdAction::kNoAction, "no action");
    result.symbols.push_back(c.symbol);
    const RspamdOutcome outcome = Client("unix:/x").Judge(result, "Subject: x\r\n\r\n");
    EXPECT_EQ(outcome.kind == RspamdOutcome::Kind::kInfected, c.infected) << c.symbol.name;
    EXPECT_EQ(outcome.signature, c.signature) << c.symbol.name;
  }
}

// One scripted daemon reply to whatever request comes.
FakeDaemon::Handler AnswersAfterTheBody(std::string reply, std::string* request = nullptr) {
  return [reply, request](int fd) {
    std::string in;
    char buffer[4096];
    for (;;) {
      const size_t headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        if (in.size() >= headEnd + 4 + length) break;
      }
      const ssize_t n = ReadSome(fd, buffer, sizeof(buffer));
      if (n <= 0) return;
      in.append(buffer, static_cast<size_t>(n));
    }
    if (request != nullptr) *request = in;
    WriteAll(fd, reply);
  };
}

TEST(RspamdClientTest, AStatusOtherThan200IsAnError) {
  const std::string body = R"({"error":"Unauthorized"})";
  FakeDaemon daemon(AnswersAfterTheBody("HTTP/1.1 403 Forbidden\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
  const RspamdOutcome outcome = Client(daemon.Address()).Check("Subject: x\r\n\r\nbody", {});
  EXPECT_EQ(outcome.kind, RspamdOutcome::Kind::kFailed);
  EXPECT_NE(outcome.detail.find("HTTP status 403 Forbidden"), std::string::npos) << outcome.detail;
}

TEST(RspamdClientTest, TheMessageIsPostedAndTheReplyJudged) {
  const std::string body =
      R"({"score":8.0,"required_score":15.0,"action":"add header","symbols":{}})";
  std::string request;
  FakeDaemon daemon(AnswersAfterTheBody(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      &request));
  const std::string message = "Subject: x\r\nX-Spam-Flag: NO\r\n\r\nbody";
  const RspamdOutcome outcome =
      Client(daemon.Address(), RspamdReject::kTag, "pw").Check(message, {"bob", "", "q1"});
  ASSERT_EQ(outcome.kind, RspamdOutcome::Kind::kDelivered) << outcome.detail;
  EXPECT_EQ(outcome.rewritten,
            "Subject: x\r\nX-Spam-Flag: YES\r\nX-Spam-Score: 8.0 / 15.0\r\n"
            "X-Spam-Action: add header\r\n\r\nbody");
  EXPECT_NE(request.find("\r\nUser: bob\r\nQueue-Id: q1\r\nPassword: pw\r\n\r\n" + message),
            std::string::npos)
      << request;
}

TEST(RspamdClientTest, ADaemonThatNeverAnswersTimesOut) {
  std::atomic<bool> done{false};
  FakeDaemon daemon([&done](int fd) {
    char buffer[4096];
    while (!done && ReadSome(fd, buffer, sizeof(buffer)) > 0) {
    }
  });
  const RspamdOutcome outcome =
      Client(daemon.Address(), RspamdReject::kTag, "", std::chrono::milliseconds(200))
          .Check("Subject: x\r\n\r\nbody", {});
  done = true;
  EXPECT_EQ(outcome.kind, RspamdOutcome::Kind::kFailed);
  EXPECT_NE(outcome.detail.find("timed out"), std::string::npos) << outcome.detail;
}

TEST(RspamdClientTest, ThePasswordFileGivesItsFirstLine) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/rspamd-password";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fputs("top secret\r\nsecond line\n", file);
  std::fclose(file);
  std::string password;
  std::string error;
  ASSERT_TRUE(RspamdClient::ReadPasswordFile(path, &password, &error)) << error;
  EXPECT_EQ(password, "top secret");
  EXPECT_FALSE(RspamdClient::ReadPasswordFile(dir + "/missing", &password, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
  file = std::fopen(path.c_str(), "wb");
  std::fputs("bad\x01value\n", file);
  std::fclose(file);
  EXPECT_FALSE(RspamdClient::ReadPasswordFile(path, &password, &error));
  // A CR inside the line, or one longer than 200 bytes, is refused too.
  for (const std::string& line :
       {std::string(300, 'p') + "\r\nX: y", std::string(201, 'p'), std::string("a\rb")}) {
    file = std::fopen(path.c_str(), "wb");
    std::fputs((line + "\n").c_str(), file);
    std::fclose(file);
    std::string refused;
    EXPECT_FALSE(RspamdClient::ReadPasswordFile(path, &refused, &error)) << line.size();
  }
  file = std::fopen(path.c_str(), "wb");
  std::fputs("bad\x01value\n", file);
  std::fclose(file);
  EXPECT_FALSE(RspamdClient::ReadPasswordFile(path, &password, &error));
  // The reason never shows the file's content.
  EXPECT_EQ(error.find("bad"), std::string::npos) << error;
  EXPECT_EQ(error.find("value"), std::string::npos) << error;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace checker
