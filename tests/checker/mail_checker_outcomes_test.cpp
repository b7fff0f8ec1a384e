// What the mail checker makes of each verdict with clamd, spamd and the
// quarantine (scripted daemons), and what the check request answers: a
// deferred message makes SendMessage fail, so the plug-in never delivers it.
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

constexpr const char* kCustomPattern = "CUSTOM-SIGNATURE-PATTERN";

// Lets unique_ptr give host objects back through host::CloseObject instead of `delete`.
struct Closer {
  void operator()(HostObject* o) const {
    if (o != nullptr) host::CloseObject(o);
  }
};
using ScopedObject = std::unique_ptr<HostObject, Closer>;

// Reads from offset 0 until a read fails or brings nothing. Both end the loop alike, so a failing
// read shows up as content that is too short and not as an error.
std::string ReadAllOf(HostObject* io) {
  std::string out;
  char buffer[65536];
  uint64_t offset = 0;
  for (;;) {
    uint32_t n = 0;
    if (HostFailed(host::ReadAt(io, &n, offset, buffer, sizeof(buffer))) || n == 0) break;
    out.append(buffer, n);
    // Moves on by what was read, not by the buffer's size, so short reads leave no gaps.
    offset += n;
  }
  return out;
}

// Answers full paths in the order readdir gives them, which is not sorted. A folder that cannot be
// opened looks the same as an empty one.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  return out;
}

// Binary, so that CR LF arrives as stored. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Ends after the last field, without the blank line; the messages below add it. Subject stands
// right before Message-ID, which the mark of the "clean, tagged" case relies on.
const std::string kHeaders =
    "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\n"
    "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nSubject: Hello there\r\n"
    "Message-ID: <m1@example.org>\r\n";
// Built from kHeaders when the program starts. Such constants are initialised in the order they
// are defined in a file, so kHeaders has to stay above. The text ends in "Bye" without a line end,
// which matters for the quarantine comparison.
const std::string kClean = kHeaders + "\r\nJust text.\r\nBye";
const std::string kCustom = kHeaders + "\r\nxx " + kCustomPattern + " yy\r\nBye";
// Two lines of numbers with no header field and no blank line, so not a mail at all. The cases
// expect that it is neither tagged nor replaced by a notice.
const std::string kListing = "1 1200\r\n2 3400";

// A clamd that finds kCustomPattern, in every request of its session.
void ClamdByContent(int fd) {
  checker_test::ClamdSessionReader session(fd);
  std::string message;
  while (session.Next(&message) == checker_test::ClamdSessionReader::Got::kInstream) {
    const bool found = message.find(kCustomPattern) != std::string::npos;
    if (!WriteAll(fd, session.Numbered(found ? "stream: Test.Custom FOUND" : "stream: OK"))) return;
  }
}

// A spamd that calls everything spam.
void SpamdSaysSpam(int fd) {
  // The request may arrive in pieces, so it is collected until the header block and the announced
  // number of body bytes are there. Answering earlier would close the connection on a client that
  // is still sending.
  std::string in;
  char buffer[65536];
  for (;;) {
    const size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      // 16 is the length of "Content-length: ", and stoul stops at the CR behind the digits. The
      // request has to spell the name exactly this way.
      const size_t length = std::stoul(in.substr(in.find("Content-length: ") + 16));
      // `end` is where the blank line starts; its four bytes are skipped before the body is
      // counted.
      if (in.size() >= end + 4 + length) break;
    }
    const ssize_t n = ReadSome(fd, buffer, sizeof(buffer));
    if (n <= 0) return;
    in.append(buffer, static_cast<size_t>(n));
  }
  // Only header fields come back, not the message. The tests can therefore tell fields that were
  // added to the original from a message that was swapped for spamd's answer.
  const std::string body = "X-Spam-Flag: YES\r\nX-Spam-Status: Yes, score=9.0\r\n\r\n";
  WriteAll(fd, "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(body.size()) +
                   "\r\nSpam: True ; 9.0 / 5.0\r\n\r\n" + body);
}

class MailCheckerOutcomesTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into `pattern`, so root_ may be set only after the call. If it
  // fails, ASSERT ends the set-up and the test body does not run.
  void SetUp() override {
    char pattern[] = "/tmp/checker_outcomes_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    source_.reset(host_.NewObject(nullptr, 0));
  }
  // Quarantine folders with files in them are below root_, hence the recursive removal. Its result
  // is ignored: a leftover folder does not fail a test.
  void TearDown() override {
    source_.reset();
    const std::string cmd = "rm -rf '" + root_ + "'";
    [[maybe_unused]] const int rc = std::system(cmd.c_str());
  }

  // Sends one check request the way the plug-in does; answers what
  // SendMessage answered, the decision and the content afterwards.
  // A quarantine broken after the start is not prepared again (`prepare`).
  HostError Request(const CheckerOptions& options, const std::string& message,
                    CheckDecision* decision, std::string* after, bool prepare = true,
                    host::AnsweredCommand answered = host::AnsweredCommand::kRetr) {
    MailChecker checker(host_, options);
    std::string error;
    if (prepare) {
      EXPECT_TRUE(checker.Prepare(&error)) << error;
    }
    checker.SetObserver([decision](const CheckDecision& d) { *decision = d; });
    EXPECT_EQ(checker.Attach(source_.get()), ERR_OK);
    ScopedObject io(host_.NewTempIo());
    uint32_t written = 0;
    host::WriteAt(io.get(), &written, 0, message.data(), static_cast<uint32_t>(message.size()));
    // What the body answers, as the plug-in sets it on every request.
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

  // Declared before source_ because members are destroyed in reverse order: the host must outlive
  // the object that is closed through it.
  framework::Host host_;
  std::string root_;
  ScopedObject source_;
};

struct OutcomeCase {
  const char* name;
  std::string message;
  OnScannerError onError;
  bool clamdUp;
  bool spamd;  // a spamd that tags everything
  bool quarantine;
  bool brokenQuarantine;  // tmp/ is a file, so Prepare failed
  // Expected:
  bool deferred;
  CheckDecision::SpamTag spamTag;
  const char* mark;  // in the content afterwards ("" = content unchanged)
  host::AnsweredCommand answered = host::AnsweredCommand::kRetr;
};

TEST_F(MailCheckerOutcomesTest, EachVerdictWithEachSetting) {
  using Tag = CheckDecision::SpamTag;
  const std::vector<OutcomeCase> cases = {
      {"clean", kClean, OnScannerError::kDefer, true, false, false, false, false, Tag::kNotAsked,
       ""},
      {"clean, tagged", kClean, OnScannerError::kDefer, true, true, false, false, false,
       Tag::kTagged, "Subject: Hello there\r\nMessage-ID: <m1@example.org>\r\nX-Spam-Flag: YES"},
      {"found", kCustom, OnScannerError::kDefer, true, true, false, false, false, Tag::kTagged,
       "Finding: Test.Custom\r\n"},
      {"found, quarantined", kCustom, OnScannerError::kDefer, true, false, true, false, false,
       Tag::kNotAsked, "Quarantined as: "},
      {"found, quarantine broken", kCustom, OnScannerError::kDefer, true, false, true, true, true,
       Tag::kNotAsked, ""},
      {"clamd down, defer", kClean, OnScannerError::kDefer, false, true, false, false, true,
       Tag::kTagged, "X-Spam-Flag: YES"},
      {"clamd down, reject", kClean, OnScannerError::kReject, false, true, false, false, false,
       Tag::kTagged, "X-Mail-Checker: not-checked"},
      {"clamd down, reject, quarantine broken", kClean, OnScannerError::kReject, false, false, true,
       true, true, Tag::kNotAsked, ""},
      {"clamd down, reject, a listing", kListing, OnScannerError::kReject, false, false, false,
       false, true, Tag::kNotAsked, "", host::AnsweredCommand::kList},
      {"a listing is never tagged", kListing, OnScannerError::kDefer, true, true, false, false,
       false, Tag::kNotAsked, "", host::AnsweredCommand::kUidl},
      // What the body is comes from the dialogue, not from its first line.
      {"an infected listing is deferred, never replaced", kListing + " " + kCustomPattern,
       OnScannerError::kDefer, true, false, false, false, true, Tag::kNotAsked, "",
       host::AnsweredCommand::kList},
      {"an infected CAPA listing that looks like mail", kCustom, OnScannerError::kDefer, true, true,
       false, false, true, Tag::kNotAsked, "", host::AnsweredCommand::kCapa},
      {"a listing that looks like mail is never tagged", kClean, OnScannerError::kDefer, true, true,
       false, false, false, Tag::kNotAsked, "", host::AnsweredCommand::kUidl},
      {"a message without header fields is still mail", std::string("xx ") + kCustomPattern + " yy",
       OnScannerError::kDefer, true, false, false, false, false, Tag::kNotAsked,
       "Finding: Test.Custom\r\n", host::AnsweredCommand::kTop},
      {"clamd down, pass, tagged", kClean, OnScannerError::kPass, false, true, false, false, false,
       Tag::kTagged, "X-Spam-Flag: YES"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon clamd(ClamdByContent);
    FakeDaemon spamd(SpamdSaysSpam);
    CheckerOptions options;
    options.clamdAddress = c.clamdUp ? clamd.Address() : "unix:" + root_ + "/no-clamd.sock";
    options.onScannerError = c.onError;
    if (c.spamd) options.spamdAddress = spamd.Address();
    const std::string q = root_ + "/" + std::to_string(&c - cases.data());
    if (c.quarantine) options.quarantineDir = q;
    if (c.brokenQuarantine) {
      std::string error;
      MailChecker(host_, options).Prepare(&error);
      ::rmdir((q + "/tmp").c_str());
      std::ofstream(q + "/tmp") << "in the way";
    }
    CheckDecision d;
    std::string after;
    const HostError rc = Request(options, c.message, &d, &after, !c.brokenQuarantine, c.answered);
    EXPECT_EQ(d.deferred, c.deferred) << d.detail;
    EXPECT_EQ(rc, c.deferred ? ERR_NOT_AVAILABLE : ERR_OK);
    EXPECT_EQ(d.spamTag, c.spamTag) << d.spamDetail;
    if (std::string(c.mark).empty()) {
      EXPECT_EQ(after, c.message);
    } else {
      EXPECT_NE(after.find(c.mark), std::string::npos) << after;
    }
    if (c.quarantine && !c.brokenQuarantine) {
      const std::vector<std::string> files = FilesIn(q + "/new");
      ASSERT_EQ(files.size(), 1u);
      // The record line, then the message as it came.
      const std::string kept = Slurp(files[0]);
      EXPECT_EQ(kept.rfind("X-Pop3guard-Quarantine: route=unknown; user=unknown; uidl=unknown; "
                           "verdict=infected (Test.Custom); time=",
                           0),
                0u)
          << kept;
      EXPECT_EQ(kept.substr(kept.find("\r\n") + 2), c.message + "\r\n");
      EXPECT_EQ(d.quarantineFile, files[0]);
      EXPECT_NE(after.find("Quarantined as: " + files[0] + "\r\n"), std::string::npos);
    }
    if (c.brokenQuarantine) {
      EXPECT_NE(d.detail.find("quarantine folder " + q + " was not opened"), std::string::npos)
          << d.detail;
    }
    if (c.deferred && c.answered != host::AnsweredCommand::kRetr &&
        c.answered != host::AnsweredCommand::kTop) {
      EXPECT_NE(d.detail.find("listing, not a message: no notice can stand in for it"),
                std::string::npos)
          << d.detail;
    }
    // spamd tags every message before the scan; nothing else reaches it.
    EXPECT_EQ(spamd.Connections(), c.spamTag == CheckDecision::SpamTag::kTagged ? 1 : 0);
  }
}

TEST_F(MailCheckerOutcomesTest, TooLargeForSpamdPassesUntagged) {
  FakeDaemon spamd(SpamdSaysSpam);
  CheckerOptions options;
  options.spamdAddress = spamd.Address();
  // One byte below the message's size, the closest limit that still has to refuse it.
  options.maxSpamBytes = kClean.size() - 1;
  CheckDecision d;
  std::string after;
  EXPECT_EQ(Request(options, kClean, &d, &after), ERR_OK);
  EXPECT_EQ(after, kClean);
  // kNotTagged differs from kNotAsked: tagging was wanted, did not happen, and spamDetail says
  // why. The connection count below shows that spamd was not even contacted.
  EXPECT_EQ(d.spamTag, CheckDecision::SpamTag::kNotTagged);
  EXPECT_EQ(d.spamDetail, "larger than " + std::to_string(kClean.size() - 1) + " bytes");
  EXPECT_EQ(spamd.Connections(), 0);
  EXPECT_NE(DescribeDecision(d).find("not spam-tagged: larger than"), std::string::npos);
}

// A spamd that answers `block` as the header block of every message.
FakeDaemon::Handler SpamdAnswering(std::string block, std::string spam = "False ; 0.1 / 5.0") {
  return [block, spam](int fd) {
    std::string in;
    char buffer[65536];
    for (;;) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t length = std::stoul(in.substr(in.find("Content-length: ") + 16));
        if (in.size() >= end + 4 + length) break;
      }
      const ssize_t n = ReadSome(fd, buffer, sizeof(buffer));
      if (n <= 0) return;
      in.append(buffer, static_cast<size_t>(n));
    }
    WriteAll(fd, "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(block.size()) +
                     "\r\nSpam: " + spam + "\r\n\r\n" + block);
  };
}

// What reaches the client is only what the scanner passed and what cannot
// carry content: a hostile spamd's fields are left out with the reason in
// the log line, and the sender's own X-Spam fields never arrive, tagged or
// not.
TEST_F(MailCheckerOutcomesTest, HostileSpamdAndForgedSpamFields) {
  const std::string forgedHeaders =
      "From: Alice <alice@example.org>\r\nX-Spam-Flag: NO\r\nTo: Bob <bob@example.org>\r\n"
      "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nSubject: Hello there\r\n"
      "x-spam-status: No,\r\n score=-100\r\nMessage-ID: <m1@example.org>\r\n"
      "X-Spam-Level: \r\n";
  const std::string body = "\r\nJust text.\r\nX-Spam-Flag: NO\r\nBye";
  const std::string forged = forgedHeaders + body;
  // A body of several read blocks, moved up behind the shorter header.
  std::string bigBody = "\r\n";
  for (int i = 0; bigBody.size() < 200 * 1024; ++i) {
    bigBody += "line " + std::to_string(i) + " of a bigger message\r\n";
  }
  const std::string testString = AntivirusTestString();
  std::string longField = "X-Spam-Report: rules\r\n";
  while (longField.size() <= 4096) longField += "\t* 0.1 RULE " + std::string(60, 'r') + "\r\n";
  const std::string noSpamd = "unix:" + root_ + "/no-spamd.sock";
  using Tag = CheckDecision::SpamTag;
  struct Case {
    const char* name;
    std::string block;  // spamd's answer; "" for none (spamd down)
    std::string message;
    uint64_t maxSpamBytes;
    // Expected:
    CheckVerdict verdict;
    Tag spamTag;
    std::string added;   // spamd's fields in the result; "-" when replaced or deferred
    std::string detail;  // in the decision's log line
  };
  const std::vector<Case> cases = {
      {"the test string in an X-Spam-Report continuation",
       "X-Spam-Flag: NO\r\nX-Spam-Report: \r\n\t* 0.1 " + testString + "\r\n\r\n", forged,
       512 * 1024, CheckVerdict::kInfected, Tag::kTagged, "-", "infected (antivirus test string)"},
      {"a bare CR hides a Bcc",
       "X-Spam-Status: No\rBcc: eve@example.org\r\nX-Spam-Flag: NO\r\n\r\n", forged, 512 * 1024,
       CheckVerdict::kClean, Tag::kTagged, "X-Spam-Flag: NO\r\n",
       "fields left out of spamd's answer: 1 a bare CR"},
      {"a field of another name", "Bcc: eve@example.org\r\nX-Spam-Flag: NO\r\n\r\n", forged,
       512 * 1024, CheckVerdict::kClean, Tag::kTagged, "X-Spam-Flag: NO\r\n",
       "fields left out of spamd's answer: 1 not an X-Spam field"},
      {"a bare LF hides a Bcc",
       "X-Spam-Flag: NO\r\nX-Spam-Status: No\nBcc: eve@example.org\r\n\r\n", forged, 512 * 1024,
       CheckVerdict::kClean, Tag::kTagged, "X-Spam-Flag: NO\r\n",
       "fields left out of spamd's answer: 1 not an X-Spam field, 1 a line not ended by CR LF"},
      {"8-bit bytes", "X-Spam-Flag: NO\r\nX-Spam-Report: \xe2\x80\xae hidden\r\n\r\n", forged,
       512 * 1024, CheckVerdict::kClean, Tag::kTagged, "X-Spam-Flag: NO\r\n",
       "fields left out of spamd's answer: 1 an 8-bit byte"},
      {"a control byte", "X-Spam-Flag: NO\r\nX-Spam-Report: a\x1b[2J\r\n\r\n", forged, 512 * 1024,
       CheckVerdict::kClean, Tag::kTagged, "X-Spam-Flag: NO\r\n",
       "fields left out of spamd's answer: 1 a control byte"},
      {"an over-long field", longField + "X-Spam-Flag: NO\r\n\r\n", forged, 512 * 1024,
       CheckVerdict::kClean, Tag::kTagged, "X-Spam-Flag: NO\r\n",
       "fields left out of spamd's answer: 1 over 4096 bytes"},
      {"nothing usable: untagged", "Bcc: eve@example.org\r\nX-Spam-Flag: N\x80\r\n\r\n", forged,
       512 * 1024, CheckVerdict::kClean, Tag::kNotTagged, "",
       "added no X-Spam fields; fields left out of spamd's answer: 1 not an X-Spam field, 1 an "
       "8-bit byte"},
      {"forged fields, spamd down", "", forged, 512 * 1024, CheckVerdict::kClean, Tag::kNotTagged,
       "", "not spam-tagged: spamd unix:"},
      {"forged fields, over --max-spam-size", "X-Spam-Flag: YES\r\n\r\n", forged, forged.size() - 1,
       CheckVerdict::kClean, Tag::kNotTagged, "",
       "not spam-tagged: larger than " + std::to_string(forged.size() - 1) + " bytes"},
      {"forged fields, over --max-spam-size, a body of many blocks", "X-Spam-Flag: YES\r\n\r\n",
       forgedHeaders + bigBody, 1024, CheckVerdict::kClean, Tag::kNotTagged, "",
       "not spam-tagged: larger than 1024 bytes"},
      {"a header longer than --max-spam-size", "X-Spam-Flag: YES\r\n\r\n", forged, 100,
       CheckVerdict::kError, Tag::kNotTagged, "-",
       "its header block is longer than 100 bytes (--max-spam-size), so its X-Spam fields "
       "cannot be removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon spamd(SpamdAnswering(c.block));
    CheckerOptions options;
    options.spamdAddress = c.block.empty() ? noSpamd : spamd.Address();
    options.maxSpamBytes = c.maxSpamBytes;
    CheckDecision d;
    std::string after;
    Request(options, c.message, &d, &after);
    const std::string line = DescribeDecision(d);
    EXPECT_EQ(d.verdict, c.verdict) << line;
    EXPECT_EQ(d.spamTag, c.spamTag) << line;
    EXPECT_NE(line.find(c.detail), std::string::npos) << line;
    EXPECT_EQ(after.find(testString), std::string::npos);
    EXPECT_EQ(after.find("Bcc"), std::string::npos);
    if (c.added != "-") {
      const std::string rest = c.message.substr(forgedHeaders.size());
      EXPECT_EQ(after, kHeaders + c.added + rest) << line;
    }
    if (c.verdict == CheckVerdict::kInfected) {
      EXPECT_TRUE(d.replaced);
      EXPECT_NE(after.find("X-Mail-Checker: infected\r\n"), std::string::npos) << after;
    }
    if (c.verdict == CheckVerdict::kError) {
      EXPECT_TRUE(d.deferred);
    }
    if (c.maxSpamBytes < c.message.size()) {
      EXPECT_EQ(spamd.Connections(), 0);
    }
  }
}

// A header of X-Spam fields alone leaves nothing of the header, held in
// memory or moved up in place.
TEST_F(MailCheckerOutcomesTest, AHeaderOfForgedSpamFieldsAloneGoesWhole) {
  const std::string header = "X-Spam-Flag: NO\r\nX-Spam-Status: No,\r\n\tscore=-100\r\n";
  std::string body = "\r\n";
  while (body.size() < 100 * 1024) body += "text of the body\r\n";
  for (const uint64_t maxSpamBytes : {uint64_t{512 * 1024}, uint64_t{1024}}) {
    SCOPED_TRACE(maxSpamBytes);
    CheckerOptions options;
    options.spamdAddress = "unix:" + root_ + "/no-spamd.sock";
    options.maxSpamBytes = maxSpamBytes;
    CheckDecision d;
    std::string after;
    EXPECT_EQ(Request(options, header + body, &d, &after), ERR_OK);
    EXPECT_FALSE(d.deferred) << DescribeDecision(d);
    EXPECT_EQ(after, body);
  }
}

TEST_F(MailCheckerOutcomesTest, KeptFieldsThatCarryTheFindingAreLeftOut) {
  FakeDaemon clamd(ClamdByContent);
  // `kept` must be found in the notice and `left` must not. "see " is listed next to the test
  // string because the whole field has to go, not just the string cut out of it.
  struct Case {
    const char* name;
    std::string message;
    bool useClamd;
    std::vector<std::string> kept;
    std::vector<std::string> left;
  };
  const std::string testString = AntivirusTestString();
  // The second row's clamd knows only kCustomPattern, so the test string in the Subject has to be
  // caught without its help. In the third only clamd knows the pattern, so the To field has to be
  // put to clamd as well.
  const std::vector<Case> cases = {
      {"the test string in the Subject, built-in check",
       "From: a@example.org\r\nTo: b@example.org\r\nSubject: see " + testString +
           "\r\nMessage-ID: <m@x>\r\n\r\nbody",
       false,
       {"From: a@example.org\r\n", "To: b@example.org\r\n", "Message-ID: <m@x>\r\n"},
       {"see ", testString}},
      {"the test string in the Subject, clamd finds something else",
       "From: a@example.org\r\nSubject: see " + testString + "\r\n\r\n" + kCustomPattern,
       true,
       {"From: a@example.org\r\n", "Finding: Test.Custom\r\n"},
       {"see ", testString}},
      {"clamd's signature in To",
       "From: a@example.org\r\nTo: " + std::string(kCustomPattern) + "\r\nSubject: s\r\n\r\n" +
           kCustomPattern,
       true,
       {"From: a@example.org\r\n", "Subject: s\r\n"},
       {kCustomPattern}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerOptions options;
    if (c.useClamd) options.clamdAddress = clamd.Address();
    CheckDecision d;
    std::string after;
    EXPECT_EQ(Request(options, c.message, &d, &after), ERR_OK);
    EXPECT_EQ(d.verdict, CheckVerdict::kInfected);
    EXPECT_TRUE(d.replaced);
    for (const std::string& k : c.kept) EXPECT_NE(after.find(k), std::string::npos) << k << after;
    for (const std::string& l : c.left) EXPECT_EQ(after.find(l), std::string::npos) << l << after;
  }
}

TEST_F(MailCheckerOutcomesTest, UnusableOptionsFailPrepareAndEveryCheck) {
  const std::vector<std::pair<CheckerOptions, std::string>> cases = [this] {
    std::vector<std::pair<CheckerOptions, std::string>> out;
    CheckerOptions bad;
    bad.clamdAddress = "clamd.sock";
    out.push_back({bad, "--clamd: wants unix:PATH or tcp:HOST:PORT"});
    CheckerOptions both;
    both.clamdAddress = "unix:/c";
    both.scannerArgv = {"clamdscan", "-"};
    out.push_back({both, "--clamd and --scanner exclude each other"});
    CheckerOptions icap;
    icap.icapUrl = "icap://h";
    out.push_back({icap, "--icap: names no service"});
    CheckerOptions icapAndClamd;
    icapAndClamd.icapUrl = "icap://h/s";
    icapAndClamd.clamdAddress = "unix:/c";
    out.push_back({icapAndClamd, "--icap excludes --clamd and --scanner"});
    CheckerOptions spam;
    spam.spamdAddress = "tcp:h";
    out.push_back({spam, "--spamd: tcp: wants HOST:PORT"});
    std::ofstream(root_ + "/file") << "x";
    CheckerOptions q;
    q.quarantineDir = root_ + "/file";
    out.push_back({q, "--quarantine: quarantine folder " + root_ + "/file"});
    return out;
  }();
  for (const auto& [options, expected] : cases) {
    MailChecker checker(host_, options);
    std::string error;
    EXPECT_FALSE(checker.Prepare(&error)) << expected;
    EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
  }
  CheckerOptions bad;
  bad.clamdAddress = "clamd.sock";
  MailChecker checker(host_, bad);
  ScopedObject io(host_.NewTempIo());
  const CheckDecision d = checker.Check(io.get(), 0);
  EXPECT_EQ(d.verdict, CheckVerdict::kError);
  EXPECT_TRUE(d.deferred);
}

TEST(CheckDecisionTest, TheLogLineNamesVerdictSignatureAndOutcome) {
  CheckDecision d;
  d.verdict = CheckVerdict::kInfected;
  d.signature = "Test.Custom";
  d.detail = "Test.Custom";
  d.replaced = true;
  d.messageBytes = 120;
  d.mailerPid = 7;
  d.quarantineFile = "/q/new/1.M2P3Q1.h";
  EXPECT_EQ(DescribeDecision(d),
            "check: 120 bytes from process 7: infected (Test.Custom), replaced by a notice, "
            "quarantined as /q/new/1.M2P3Q1.h");
  CheckDecision e;
  e.verdict = CheckVerdict::kError;
  e.deferred = true;
  e.detail = "clamd unix:/c: cannot connect: No such file or directory";
  EXPECT_EQ(DescribeDecision(e),
            "check: 0 bytes: not checked (scanner error), deferred: the session "
            "ends before the message's end, it stays on the server (clamd unix:/c: cannot "
            "connect: No such file or directory)");
  CheckDecision s;
  s.spamTag = CheckDecision::SpamTag::kTagged;
  s.spamDetail = "spam, score 9.0 / 5.0";
  EXPECT_EQ(DescribeDecision(s), "check: 0 bytes: clean, passed, spam tag: spam, score 9.0 / 5.0");
}

// Every check line names its session, route and user when they are known,
// and the client's process only when it was found; the level says what an
// operator must look at.
TEST(DescribeDecisionTest, SessionFieldsAndLevels) {
  using framework::LogLevel;
  const auto origin = [](uint64_t session, const char* route, const char* user) {
    MessageOrigin o;
    o.session = session;
    o.route = route;
    o.user = user;
    return o;
  };
  CheckDecision clean;
  clean.messageBytes = 10;
  clean.mailerPid = 42;
  clean.origin = origin(3, "alice", "bob");
  CheckDecision noRoute = clean;
  noRoute.mailerPid = 0;
  noRoute.origin = origin(4, "", "bob");
  CheckDecision noUser = clean;
  noUser.origin = origin(5, "alice", "");
  CheckDecision bare = clean;
  bare.origin = origin(6, "", "");
  CheckDecision scannerDown = noRoute;
  scannerDown.verdict = CheckVerdict::kError;
  scannerDown.deferred = true;
  scannerDown.detail = "clamd 127.0.0.1:1: cannot connect: Connection refused";
  CheckDecision infected = clean;
  infected.verdict = CheckVerdict::kInfected;
  infected.signature = "Eicar";
  infected.replaced = true;
  infected.quarantineFile = "/q/new/x";
  CheckDecision spamdDown = clean;
  spamdDown.spamTag = CheckDecision::SpamTag::kNotTagged;
  spamdDown.spamdFailed = true;
  spamdDown.spamDetail = "spamd failed";
  CheckDecision listing = clean;
  listing.verdict = CheckVerdict::kInfected;
  listing.deferred = true;
  const struct {
    const CheckDecision& decision;
    LogLevel level;
    const char* line;
  } cases[] = {
      {clean, LogLevel::kInfo,
       "session 3 (route alice, user bob): check: 10 bytes from process 42: clean, passed"},
      {noRoute, LogLevel::kInfo, "session 4 (user bob): check: 10 bytes: clean, passed"},
      {noUser, LogLevel::kInfo,
       "session 5 (route alice): check: 10 bytes from process 42: clean, passed"},
      {bare, LogLevel::kInfo, "session 6: check: 10 bytes from process 42: clean, passed"},
      {scannerDown, LogLevel::kWarning,
       "session 4 (user bob): check: 10 bytes: not checked (scanner error), deferred: the "
       "session ends before the message's end, it stays on the server (clamd 127.0.0.1:1: "
       "cannot connect: Connection refused)"},
      {infected, LogLevel::kInfo,
       "session 3 (route alice, user bob): check: 10 bytes from process 42: infected (Eicar), "
       "replaced by a notice, quarantined as /q/new/x"},
      {spamdDown, LogLevel::kWarning,
       "session 3 (route alice, user bob): check: 10 bytes from process 42: clean, passed, "
       "not spam-tagged: spamd failed"},
      {listing, LogLevel::kWarning,
       "session 3 (route alice, user bob): check: 10 bytes from process 42: infected, "
       "deferred: the session ends before the message's end, it stays on the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(DescribeDecision(c.decision), c.line);
    EXPECT_EQ(DecisionLevel(c.decision), c.level);
  }
}

}  // namespace
}  // namespace checker
