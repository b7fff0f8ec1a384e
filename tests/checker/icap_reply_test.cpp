// ICAP replies from a table (c-icap's own among them), whole, cut at every
// point and byte by byte; what OPTIONS answers and RESPMOD verdicts mean.
#include "checker/icap_reply.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "checker/icap_scanner.h"

namespace checker {
namespace {

using State = IcapReplyReader::State;

// What c-icap 0.5 with virus_scan and clamd answers.
const std::string kCIcap204 =
    "ICAP/1.0 204 Unmodified\r\nServer: C-ICAP/0.5.10\r\nConnection: keep-alive\r\n"
    "ISTag: \"CI0001-L5CkDhq+qWNs+PZ5DxxXsAAA\"\r\n\r\n";
const std::string kCIcapPage =
    "HTTP/1.0 403 Forbidden\r\nServer: C-ICAP\r\nConnection: close\r\nContent-Type: "
    "text/html\r\nContent-Language: en\r\nVia: ICAP/1.0 vm (C-ICAP/0.5.10 Antivirus service "
    ")\r\n\r\n";
const std::string kCIcapInfected =
    "ICAP/1.0 200 OK\r\nServer: C-ICAP/0.5.10\r\nConnection: keep-alive\r\n"
    "ISTag: \"CI0001-L5CkDhq+qWNs+PZ5DxxXsAAA\"\r\n"
    "X-Infection-Found: Type=0; Resolution=2; Threat=Eicar-Test.UNOFFICIAL;\r\n"
    "X-Violations-Found: 1\r\n\t-\r\n\tEicar-Test.UNOFFICIAL\r\n\t0\r\n\t0\r\n"
    "Encapsulated: res-hdr=0, res-body=" +
    std::to_string(kCIcapPage.size()) + "\r\n\r\n" + kCIcapPage + "1b\r\n" +
    std::string("<html>VIRUS FOUND</html>\n\0\0", 27) + "\r\n0\r\n\r\n";
const std::string kCIcapOptions =
    "ICAP/1.0 200 OK\r\nMethods: RESPMOD, REQMOD\r\nService: C-ICAP/0.5.10 server - Antivirus "
    "service\r\nISTag: \"CI0001-L5CkDhq+qWNs+PZ5DxxXsAAA\"\r\nTransfer-Preview: *\r\n"
    "Options-TTL: 3600\r\nDate: Mon, 04 Jan 2027 14:08:48 GMT\r\nPreview: 1024\r\n"
    "Allow: 204\r\nEncapsulated: null-body=0\r\n\r\n";

std::string Http200() { return "HTTP/1.1 200 OK\r\nContent-Type: message/rfc822\r\n\r\n"; }

// A 200 carrying `fields`, the HTTP header and `body` in one chunk.
std::string Reply200(const std::string& fields, const std::string& body) {
  return "ICAP/1.0 200 OK\r\n" + fields + "Encapsulated: res-hdr=0, res-body=" +
         std::to_string(Http200().size()) + "\r\n\r\n" + Http200() +
         (body.empty() ? "" : [&body] {
           char size[20];
           std::snprintf(size, sizeof(size), "%zx", body.size());
           return std::string(size) + "\r\n" + body + "\r\n";
         }()) +
         "0\r\n\r\n";
}

struct Case {
  const char* name;
  std::string wire;
  State state;
  CheckVerdict verdict;   // kComplete
  std::string signature;  // kComplete, infected
  std::string text;       // in the detail (kComplete) or the error (kFailed)
  bool bytewise = true;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"c-icap 204", kCIcap204, State::kComplete, CheckVerdict::kClean, "", "ICAP 204"},
      {"c-icap infected", kCIcapInfected, State::kComplete, CheckVerdict::kInfected,
       "Eicar-Test.UNOFFICIAL", "Eicar-Test.UNOFFICIAL"},
      {"204 null-body", "ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n",
       State::kComplete, CheckVerdict::kClean, "", "ICAP 204 No Content"},
      {"204 without reason", "ICAP/1.0 204\r\n\r\n", State::kComplete, CheckVerdict::kClean, "",
       "ICAP 204"},
      {"violations only",
       Reply200("X-Violations-Found: 1\r\n\tmail\r\n\tW32.Test\r\n\t7\r\n\t2\r\n", "blocked"),
       State::kComplete, CheckVerdict::kInfected, "W32.Test", "W32.Test"},
      {"two violations",
       Reply200(
           "X-Violations-Found: 2\r\n\ta\r\n\tOne\r\n\t1\r\n\t2\r\n\tb\r\n\tTwo\r\n\t1\r\n\t2\r\n",
           "x"),
       State::kComplete, CheckVerdict::kInfected, "One, Two", "One, Two"},
      {"virus id", Reply200("X-Virus-ID: Some.Virus\r\n", "x"), State::kComplete,
       CheckVerdict::kInfected, "Some.Virus", "Some.Virus"},
      {"finding without a name", Reply200("X-Infection-Found: Type=0; Resolution=2;\r\n", "x"),
       State::kComplete, CheckVerdict::kInfected, "", "without naming it"},
      {"replaced, no finding", Reply200("", "<html>blocked</html>"), State::kComplete,
       CheckVerdict::kInfected, "", "replaced the message without naming a finding"},
      {"200, neither finding nor body",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, null-body=" + std::to_string(Http200().size()) +
           "\r\n\r\n" + Http200(),
       State::kComplete, CheckVerdict::kError, "", "neither a finding nor a replacement"},
      {"chunk extensions and a trailer",
       "ICAP/1.0 200 OK\r\nX-Infection-Found: Threat=T;\r\nEncapsulated: res-body=0\r\n\r\n"
       "3;name=value\r\nabc\r\n0; ieof\r\nX-Trailer: 1\r\n\r\n",
       State::kComplete, CheckVerdict::kInfected, "T", "T"},
      {"500", "ICAP/1.0 500 Server Error\r\nServer: C-ICAP\r\n\r\n", State::kComplete,
       CheckVerdict::kError, "", "answered ICAP 500 Server Error"},
      {"404", "ICAP/1.0 404 ICAP Service not found\r\n\r\n", State::kComplete, CheckVerdict::kError,
       "", "ICAP 404"},
      {"error with a finding is an error",
       "ICAP/1.0 500 Server Error\r\nX-Infection-Found: Threat=T;\r\n\r\n", State::kComplete,
       CheckVerdict::kError, "", "ICAP 500"},
      {"201", "ICAP/1.0 201 Created\r\n\r\n", State::kComplete, CheckVerdict::kError, "",
       "ICAP 201"},
      // Bad status lines.
      {"HTTP status", "HTTP/1.1 200 OK\r\n\r\n", State::kFailed, {}, "", "not an ICAP status"},
      {"two digits", "ICAP/1.0 20 OK\r\n\r\n", State::kFailed, {}, "", "not an ICAP status"},
      {"four digits", "ICAP/1.0 2040 OK\r\n\r\n", State::kFailed, {}, "", "not an ICAP status"},
      {"version 2", "ICAP/2.0 204 OK\r\n\r\n", State::kFailed, {}, "", "not an ICAP status"},
      {"lower case", "icap/1.0 204 OK\r\n\r\n", State::kFailed, {}, "", "not an ICAP status"},
      {"two blanks", "ICAP/1.0  204 OK\r\n\r\n", State::kFailed, {}, "", "not an ICAP status"},
      {"status 999", "ICAP/1.0 999 OK\r\n\r\n", State::kFailed, {}, "", "not an ICAP status"},
      {"status 099", "ICAP/1.0 099 OK\r\n\r\n", State::kFailed, {}, "", "not an ICAP status"},
      {"empty", "\r\n\r\n", State::kFailed, {}, "", "not an ICAP status"},
      {"NUL in a field",
       std::string("ICAP/1.0 204 OK\r\nX: a\0b\r\n\r\n", 27),
       State::kFailed,
       {},
       "",
       "control byte"},
      // Fields.
      {"no colon",
       "ICAP/1.0 204 OK\r\nServer C-ICAP\r\n\r\n",
       State::kFailed,
       {},
       "",
       "malformed header field"},
      {"blank in a name",
       "ICAP/1.0 204 OK\r\nX Y: 1\r\n\r\n",
       State::kFailed,
       {},
       "",
       "malformed header field"},
      {"fold first",
       "ICAP/1.0 204 OK\r\n\tfolded\r\n\r\n",
       State::kFailed,
       {},
       "",
       "folded line before any field"},
      // Encapsulated.
      {"200 without Encapsulated",
       "ICAP/1.0 200 OK\r\n\r\n",
       State::kFailed,
       {},
       "",
       "without an Encapsulated"},
      {"offset not a number",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=x\r\n\r\n",
       State::kFailed,
       {},
       "",
       "malformed Encapsulated"},
      {"offsets out of order",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=0\r\n\r\n",
       State::kFailed,
       {},
       "",
       "malformed Encapsulated"},
      {"body before header",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0, res-hdr=10\r\n\r\n",
       State::kFailed,
       {},
       "",
       "malformed Encapsulated"},
      {"unknown section",
       "ICAP/1.0 200 OK\r\nEncapsulated: foo-body=0\r\n\r\n",
       State::kFailed,
       {},
       "",
       "malformed Encapsulated"},
      {"first offset not 0",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=5, res-body=9\r\n\r\n",
       State::kFailed,
       {},
       "",
       "malformed Encapsulated"},
      {"empty Encapsulated",
       "ICAP/1.0 200 OK\r\nEncapsulated: \r\n\r\n",
       State::kFailed,
       {},
       "",
       "empty Encapsulated"},
      {"header section shorter than said",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=20\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"
       "0\r\n\r\n",
       State::kFailed,
       {},
       "",
       "does not end where Encapsulated says"},
      // Chunks.
      {"chunk size not hex",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       State::kFailed,
       {},
       "",
       "malformed chunk-size line"},
      {"chunk size with a sign",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\n+2\r\nab\r\n0\r\n\r\n",
       State::kFailed,
       {},
       "",
       "malformed chunk-size line"},
      {"chunk size with garbage after",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\n2 x\r\nab\r\n0\r\n\r\n",
       State::kFailed,
       {},
       "",
       "malformed chunk-size line"},
      {"chunk size overflowing",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\n1000000000000000\r\n",
       State::kFailed,
       {},
       "",
       "malformed chunk-size line"},
      {"chunk longer than said",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       State::kFailed,
       {},
       "",
       "not followed by CR LF"},
      {"chunk line without CR",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\n2\nab",
       State::kMore,
       {},
       "",
       ""},
      // Bounds.
      {"head over 64 KiB",
       "ICAP/1.0 204 OK\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n",
       State::kFailed,
       {},
       "",
       "head is longer than 65536",
       false},
      {"body declared over 1 MiB",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\n100001\r\n",
       State::kFailed,
       {},
       "",
       "body is over 1048576"},
      {"chunk-size line over its bound",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\n1" + std::string(2000, ' '),
       State::kFailed,
       {},
       "",
       "chunk-size line is longer",
       false},
      {"Encapsulated offset past the head's bound",
       "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=70000\r\n\r\n",
       State::kFailed,
       {},
       "",
       "head is longer"},
  };
  return cases;
}

void Check(const Case& c, const IcapReplyReader& reader, const std::string& how) {
  ASSERT_EQ(reader.state(), c.state) << c.name << how << " " << reader.error();
  if (c.state == State::kComplete) {
    const ScanOutcome outcome = IcapVerdict(reader.reply());
    EXPECT_EQ(outcome.verdict, c.verdict) << c.name << how;
    EXPECT_EQ(outcome.signature, c.signature) << c.name << how;
    EXPECT_NE(outcome.detail.find(c.text), std::string::npos)
        << c.name << how << ": " << outcome.detail;
    EXPECT_TRUE(reader.extra().empty()) << c.name << how;
  } else if (c.state == State::kFailed) {
    EXPECT_NE(reader.error().find(c.text), std::string::npos)
        << c.name << how << ": " << reader.error();
  }
}

TEST(IcapReplyReaderTest, EveryCaseWholeAtEverySplitAndByteByByte) {
  for (const Case& c : Cases()) {
    IcapReplyReader whole;
    whole.Feed(c.wire);
    Check(c, whole, " whole");
    for (size_t split = 0; split <= c.wire.size(); ++split) {
      IcapReplyReader reader;
      reader.Feed(std::string_view(c.wire).substr(0, split));
      reader.Feed(std::string_view(c.wire).substr(split));
      Check(c, reader, " @" + std::to_string(split));
    }
    if (c.bytewise) {
      IcapReplyReader bytewise;
      for (char ch : c.wire) bytewise.Feed(std::string_view(&ch, 1));
      Check(c, bytewise, " byte by byte");
    }
  }
}

TEST(IcapReplyReaderTest, TruncatedRepliesAreNeverComplete) {
  for (const Case& c : Cases()) {
    if (c.state != State::kComplete) continue;
    for (size_t cut = 0; cut < c.wire.size(); ++cut) {
      IcapReplyReader reader;
      reader.Feed(std::string_view(c.wire).substr(0, cut));
      EXPECT_EQ(reader.state(), State::kMore) << c.name << " cut at " << cut;
      EXPECT_EQ(reader.started(), cut > 0) << c.name;
    }
  }
}

TEST(IcapReplyReaderTest, ABodyOverTheBoundInManyChunksFails) {
  std::string wire = "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\n";
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  for (int i = 0; i < 17; ++i) wire += chunk;
  wire += "0\r\n\r\n";
  IcapReplyReader reader;
  for (size_t at = 0; at < wire.size(); at += 4096) {
    reader.Feed(std::string_view(wire).substr(at, 4096));
  }
  EXPECT_EQ(reader.state(), State::kFailed);
  EXPECT_NE(reader.error().find("body is over 1048576 bytes"), std::string::npos);
  // Just within it, the body is read and counted (never kept).
  IcapReplyReader within(IcapReplyReader::kMaxHeadBytes, 17 * 0x10000);
  within.Feed(wire);
  ASSERT_EQ(within.state(), State::kComplete) << within.error();
  EXPECT_EQ(within.reply().bodyBytes, 17u * 0x10000);
}

TEST(IcapReplyReaderTest, HundredContinueThenTheVerdictAtEverySplit) {
  const std::string wire = "ICAP/1.0 100 Continue\r\n\r\n" + kCIcapInfected;
  for (size_t split = 0; split <= wire.size(); ++split) {
    IcapReplyReader reader;
    reader.Feed(std::string_view(wire).substr(0, split));
    reader.Feed(std::string_view(wire).substr(split));
    ASSERT_EQ(reader.state(), State::kComplete) << split;
    EXPECT_EQ(reader.reply().status, 100);
    EXPECT_EQ(reader.extra(), kCIcapInfected);
    ASSERT_EQ(reader.Restart(), State::kComplete) << split;
    EXPECT_EQ(IcapVerdict(reader.reply()).signature, "Eicar-Test.UNOFFICIAL");
  }
  // Byte by byte, restarting as soon as the interim reply is whole.
  IcapReplyReader reader;
  bool restarted = false;
  for (char ch : wire) {
    reader.Feed(std::string_view(&ch, 1));
    if (!restarted && reader.state() == State::kComplete) {
      EXPECT_EQ(reader.reply().status, 100);
      reader.Restart();
      restarted = true;
    }
  }
  ASSERT_EQ(reader.state(), State::kComplete);
  EXPECT_EQ(reader.reply().status, 200);
}

TEST(IcapReplyReaderTest, BytesAfterAReplyAreKeptNotTaken) {
  IcapReplyReader reader;
  reader.Feed(kCIcap204 + "ICAP/1.0 204");
  ASSERT_EQ(reader.state(), State::kComplete);
  EXPECT_EQ(reader.extra(), "ICAP/1.0 204");
}

TEST(IcapReplyReaderTest, FoldedFieldsAreJoinedByLineBreaks) {
  IcapReplyReader reader;
  reader.Feed(kCIcapInfected);
  ASSERT_EQ(reader.state(), State::kComplete);
  const std::string* violations = reader.reply().Find("x-violations-found");
  ASSERT_NE(violations, nullptr);
  EXPECT_EQ(*violations, "1\n-\nEicar-Test.UNOFFICIAL\n0\n0");
  EXPECT_TRUE(reader.reply().hasBody);
  EXPECT_EQ(reader.reply().encapsulatedHeaders, kCIcapPage);
}

TEST(IcapReplyTest, TheMessageSentBackUnchangedIsClean) {
  const std::string message = "Subject: x\r\n\r\nbody\r\n";
  const IcapSentMessage sent{message.size(), framework::Md5::Of(message.data(), message.size())};
  std::string changed = message;
  changed[12] = 'B';
  const IcapSentMessage other{changed.size(), framework::Md5::Of(changed.data(), changed.size())};
  const IcapSentMessage shorter{message.size() - 1, sent.digest};
  IcapReplyReader reader;
  reader.Feed(Reply200("", message));
  ASSERT_EQ(reader.state(), State::kComplete);
  EXPECT_EQ(reader.reply().bodyBytes, message.size());
  const ScanOutcome same = IcapVerdict(reader.reply(), &sent);
  EXPECT_EQ(same.verdict, CheckVerdict::kClean);
  EXPECT_EQ(same.detail, "ICAP 200 with the message unchanged");
  // Another body of the same length, the same digest claimed for another
  // length, or nothing to compare with: a replacement.
  EXPECT_EQ(IcapVerdict(reader.reply(), &other).verdict, CheckVerdict::kInfected);
  EXPECT_EQ(IcapVerdict(reader.reply(), &shorter).verdict, CheckVerdict::kInfected);
  EXPECT_EQ(IcapVerdict(reader.reply()).verdict, CheckVerdict::kInfected);
  // A finding counts whatever the body is.
  IcapReplyReader found;
  found.Feed(Reply200("X-Infection-Found: Threat=T;\r\n", message));
  EXPECT_EQ(IcapVerdict(found.reply(), &sent).verdict, CheckVerdict::kInfected);
  // In chunks of any size, byte by byte, the digest is the same.
  for (size_t cut = 1; cut < message.size(); ++cut) {
    char sizes[2][20];
    std::snprintf(sizes[0], sizeof(sizes[0]), "%zx", cut);
    std::snprintf(sizes[1], sizeof(sizes[1]), "%zx", message.size() - cut);
    const std::string wire = "ICAP/1.0 200 OK\r\nEncapsulated: res-body=0\r\n\r\n" +
                             std::string(sizes[0]) + "\r\n" + message.substr(0, cut) + "\r\n" +
                             sizes[1] + "\r\n" + message.substr(cut) + "\r\n0\r\n\r\n";
    IcapReplyReader chunked;
    for (char ch : wire) chunked.Feed(std::string_view(&ch, 1));
    ASSERT_EQ(chunked.state(), State::kComplete) << cut;
    EXPECT_EQ(IcapVerdict(chunked.reply(), &sent).verdict, CheckVerdict::kClean) << cut;
  }
}

TEST(IcapThreatNameTest, TakesTheThreatParameter) {
  EXPECT_EQ(IcapThreatName("Type=0; Resolution=2; Threat=Eicar-Test;"), "Eicar-Test");
  EXPECT_EQ(IcapThreatName("threat = Two Words ; Type=0"), "Two Words");
  EXPECT_EQ(IcapThreatName("Type=0; Resolution=2;"), "");
  EXPECT_EQ(IcapThreatName(""), "");
}

TEST(IcapReplyTest, AFindingNameIsCleanedAndBounded) {
  IcapReplyReader reader;
  reader.Feed(Reply200("X-Infection-Found: Threat=" + std::string(300, 'N') + "\t;\r\n", "x"));
  ASSERT_EQ(reader.state(), State::kComplete);
  const ScanOutcome outcome = IcapVerdict(reader.reply());
  EXPECT_EQ(outcome.verdict, CheckVerdict::kInfected);
  EXPECT_LE(outcome.signature.size(), 100u);
}

IcapReply ReplyOf(const std::string& wire) {
  IcapReplyReader reader;
  reader.Feed(wire);
  EXPECT_EQ(reader.state(), State::kComplete) << reader.error();
  return reader.reply();
}

TEST(IcapServiceOptionsTest, CIcapsAnswer) {
  IcapServiceOptions options;
  std::string error;
  ASSERT_TRUE(IcapServiceOptionsOf(ReplyOf(kCIcapOptions), &options, &error)) << error;
  EXPECT_TRUE(options.previewOffered);
  EXPECT_EQ(options.preview, 1024u);
  EXPECT_EQ(options.ttlSeconds, 3600u);
  EXPECT_EQ(options.maxConnections, 0u);
  EXPECT_EQ(options.transferPreview, "*");
  EXPECT_NE(options.service.find("Antivirus"), std::string::npos);
}

TEST(IcapServiceOptionsTest, WhatMakesAServiceUnusable) {
  const struct {
    std::string fields;
    std::string text;
  } cases[] = {
      {"Methods: REQMOD\r\nAllow: 204\r\n", "does not offer RESPMOD (Methods: REQMOD)"},
      {"Allow: 204\r\n", "does not offer RESPMOD (Methods: none given)"},
      {"Methods: RESPMOD\r\n", "does not offer 204 answers (Allow: none given)"},
      {"Methods: RESPMOD\r\nAllow: 206\r\n", "does not offer 204 answers (Allow: 206)"},
      {"Methods: RESPMOD\r\nAllow: 204\r\nPreview: lots\r\n", "a malformed Preview field"},
      {"Methods: RESPMOD\r\nAllow: 204\r\nMax-Connections: -1\r\n",
       "a malformed Max-Connections field"},
      {"Methods: RESPMOD\r\nAllow: 204\r\nOptions-TTL: 1h\r\n", "a malformed Options-TTL field"},
  };
  for (const auto& c : cases) {
    IcapServiceOptions options;
    std::string error;
    EXPECT_FALSE(IcapServiceOptionsOf(
        ReplyOf("ICAP/1.0 200 OK\r\n" + c.fields + "Encapsulated: null-body=0\r\n\r\n"), &options,
        &error))
        << c.fields;
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
  }
  IcapServiceOptions options;
  std::string error;
  EXPECT_FALSE(IcapServiceOptionsOf(ReplyOf("ICAP/1.0 404 ICAP Service not found\r\n\r\n"),
                                    &options, &error));
  EXPECT_EQ(error, "OPTIONS answered ICAP 404 ICAP Service not found");
}

TEST(IcapServiceOptionsTest, NumbersAndLists) {
  IcapServiceOptions options;
  std::string error;
  ASSERT_TRUE(IcapServiceOptionsOf(
      ReplyOf("ICAP/1.0 200 OK\r\nMethods: respmod\r\nAllow: 206, 204\r\nPreview: 0\r\n"
              "Max-Connections: 3\r\nOptions-TTL: 60\r\nEncapsulated: null-body=0\r\n\r\n"),
      &options, &error))
      << error;
  EXPECT_TRUE(options.previewOffered);
  EXPECT_EQ(options.preview, 0u);
  EXPECT_EQ(options.maxConnections, 3u);
  EXPECT_EQ(options.ttlSeconds, 60u);
}

TEST(IcapUrlTest, Forms) {
  const struct {
    const char* text;
    const char* address;  // null: refused
    const char* uri;
    const char* error;
  } cases[] = {
      {"icap://127.0.0.1/virus_scan", "tcp:127.0.0.1:1344", "icap://127.0.0.1:1344/virus_scan", ""},
      {"icap://localhost:13440/srv_clamav", "tcp:localhost:13440",
       "icap://localhost:13440/srv_clamav", ""},
      {"ICAP://[::1]:1345/avscan?allow204=on", "tcp:[::1]:1345",
       "icap://[::1]:1345/avscan?allow204=on", ""},
      {"icap://[::1]/s", "tcp:[::1]:1344", "icap://[::1]:1344/s", ""},
      {"http://127.0.0.1/virus_scan", nullptr, "", "wants icap://HOST[:PORT]/SERVICE"},
      {"icap://127.0.0.1", nullptr, "", "names no service"},
      {"icap://127.0.0.1/", nullptr, "", "names no service"},
      {"icap:///virus_scan", nullptr, "", "names no host"},
      {"icap://127.0.0.1:0/s", nullptr, "", "port must be a number"},
      {"icap://127.0.0.1:99999/s", nullptr, "", "port must be a number"},
      {"icap://h:x/s", nullptr, "", "port must be a number"},
      {"icap://h/a b", nullptr, "", "blank or a control byte"},
      {"icap://[::1/s", nullptr, "", "[IPV6]"},
  };
  for (const auto& c : cases) {
    IcapUrl url;
    std::string error;
    const bool ok = IcapUrl::Parse("--icap", c.text, &url, &error);
    EXPECT_EQ(ok, c.address != nullptr) << c.text << ": " << error;
    if (ok) {
      EXPECT_EQ(url.address.Describe(), c.address) << c.text;
      EXPECT_EQ(url.Uri(), c.uri) << c.text;
    } else {
      EXPECT_EQ(error.rfind("--icap: ", 0), 0u) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
}

}  // namespace
}  // namespace checker
