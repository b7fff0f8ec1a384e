#include "analysis/pop3_session_analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/fault_injector.h"
#include "session/noop_server_thread.h"
#include "tests/content/transform_model.h"
#include "tests/plugin_support/plugin_fixture.h"
#include "tests/support/io_util.h"

using namespace pop3;  // the plug-in under test

namespace {

using framework::HostOp;
using plugintest::Bytes;
using plugintest::HostFixture;
using plugintest::Length;

// What came out of the analyzer, one entry per item: "S:" and the bytes of a
// status-line item, "M:" and the plain form then "|" and the wire form of a
// message item.
using Items = std::vector<std::string>;

constexpr char kGreeting[] = "+OK hi\r\n";

// Drives one analyzer the way the task and the processor do.
class Driver {
 public:
  Driver(HostFixture& fixture, IKeepAliveClock* clock = nullptr)
      : analyzer(fixture.task, &fixture.session, fixture.target->object(),
                 plugintest::kQuietIntervalMs, nullptr, std::make_unique<CNOOPThread>(clock)) {}

  // A client chunk through detection, then on its way to the server.
  int32_t Client(std::string_view chunk) {
    const int32_t verdict = analyzer.Detect(SIDE_CLIENT, Bytes(chunk), Length(chunk));
    EXPECT_EQ(analyzer.ClientSent(Bytes(chunk), Length(chunk)), ERR_OK);
    return verdict;
  }
  // A server chunk through detection and collection, then the items that
  // are ready taken out the way the processor's content loop does.
  HostError Server(std::string_view chunk) {
    analyzer.Detect(SIDE_SERVER, Bytes(chunk), Length(chunk));
    const HostError rc = analyzer.Process(SIDE_SERVER, Bytes(chunk), Length(chunk));
    Drain();
    return rc;
  }
  void Drain() {
    while (analyzer.HasContent() != 0) {
      TrafficProtocoller::IContentItem* item = nullptr;
      ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
      ASSERT_NE(item, nullptr);
      if (item->IsMessage() == 0) {
        items.push_back("S:" + testing_support::ReadAll(item->GetIo()));
      } else {
        std::string entry = "M:" + testing_support::ReadAll(item->GetIo());
        item->SetChecked(1);
        EXPECT_EQ(analyzer.CompleteContent(item), ERR_OK);
        entry += "|" + testing_support::ReadAll(item->GetIo());
        items.push_back(entry);
      }
      analyzer.CompleteContent(item);
      analyzer.ReleaseContent(item);
    }
  }
  // The greeting, then the client's `commands`; no items.
  void Begin(std::string_view commands) {
    Server(kGreeting);
    items.clear();
    if (!commands.empty()) Client(commands);
  }
  // Greeting, USER, PASS: POP3 confirmed.
  void LogIn() {
    Server(kGreeting);
    Client("USER bob\r\n");
    Server("+OK\r\n");
    EXPECT_EQ(Client("PASS secret\r\n"), VERDICT_POP3);
    Server("+OK logged in\r\n");
    items.clear();
  }

  CPOP3SessionAnalyzer analyzer;
  Items items;
};

class AnalyzerTest : public ::testing::Test, protected HostFixture {
 protected:
  explicit AnalyzerTest(IKeepAliveClock* clock = nullptr) : driver(*this, clock) {}

  int32_t Client(std::string_view chunk) { return driver.Client(chunk); }
  HostError Server(std::string_view chunk) { return driver.Server(chunk); }
  void Drain() { driver.Drain(); }
  void LogIn() { driver.LogIn(); }
  void Begin(std::string_view commands) { driver.Begin(commands); }

  Driver driver;
  CPOP3SessionAnalyzer& analyzer = driver.analyzer;
  Items& items = driver.items;
};

const std::string kBigBody = [] {
  std::string body;
  for (int i = 0; body.size() < 9000; ++i) {
    body += "line " + std::to_string(i) + " of a message larger than one block\r\n";
    if (i % 50 == 0) body += "..a line that began with a dot\r\n";
  }
  return body;
}();

// Plain form of a body without its dot line.
std::string Unstuffed(const std::string& wire) {
  return contenttest::ModelUnstuff(wire + ".\r\n", false);
}

// After the greeting the client sends `client` (all of it before any
// answer), the server `server`; the client side gets `items`. `refused`: the
// analyzer fails on the server's data (what `items` lists came out before).
struct CutCase {
  const char* name;
  std::string client;
  std::string server;
  Items items;
  bool refused = false;
};
void PrintTo(const CutCase& row, std::ostream* os) { *os << row.name; }

const CutCase kCutCases[] = {
    // A bare "+OK" line of 5 bytes is cut at once.
    {"BareOk", "NOOP\r\n", "+OK\r\n", {"S:+OK\r\n"}},
    {"OkWithText", "STAT\r\n", "+OK 2 320\r\n", {"S:+OK 2 320\r\n"}},
    {"LowerCaseOk", "noop\r\n", "+ok\r\n", {"S:+ok\r\n"}},
    // A status line ends at its first LF, whether a CR stands before it.
    {"BareLineFeed", "NOOP\r\nSTAT\r\n", "+OK\n+OK 1 2\r\n", {"S:+OK\n", "S:+OK 1 2\r\n"}},
    // "-ERR" is cut at its line end, and what follows answers the next
    // command.
    {"Err", "RETR 9\r\n", "-ERR no such message\r\n", {"S:-ERR no such message\r\n"}},
    {"ErrThenOk", "RETR 9\r\nNOOP\r\n", "-ERR no\r\n+OK\r\n", {"S:-ERR no\r\n", "S:+OK\r\n"}},
    {"ErrWithoutLineEnd", "NOOP\r\n", "-ERR no", {}},
    // SASL continuations, and the exchange's lines that are no commands.
    {"ContinuationBlank", "AUTH PLAIN\r\n", "+ \r\n", {"S:+ \r\n"}},
    {"ContinuationBare", "AUTH PLAIN\r\n", "+\r\n", {"S:+\r\n"}},
    {"ContinuationChallenge", "AUTH CRAM-MD5\r\n", "+ PDE4OTY+\r\n", {"S:+ PDE4OTY+\r\n"}},
    {"SaslExchange",
     "AUTH PLAIN\r\nAGJvYgBzZWNyZXQ=\r\n",
     "+ \r\n+OK logged in\r\n",
     {"S:+ \r\n", "S:+OK logged in\r\n"}},
    {"SaslInitialResponse",
     "AUTH PLAIN AGJvYgBzZWNyZXQ=\r\nSTAT\r\n",
     "+OK logged in\r\n+OK 1 5\r\n",
     {"S:+OK logged in\r\n", "S:+OK 1 5\r\n"}},
    // Empty multi-line bodies.
    {"EmptyListing", "LIST\r\n", "+OK 0 messages\r\n.\r\n", {"S:+OK 0 messages\r\n", "S:.\r\n"}},
    {"EmptyListingThenStat",
     "UIDL\r\nSTAT\r\n",
     "+OK\r\n.\r\n+OK 0 0\r\n",
     {"S:+OK\r\n", "S:.\r\n", "S:+OK 0 0\r\n"}},
    // Multi-line bodies.
    {"Listing",
     "LIST\r\n",
     "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n",
     {"S:+OK 2 messages\r\n", "M:1 120\r\n2 200|1 120\r\n2 200\r\n.\r\n"}},
    {"ListingOfOneIsAStatusLine",
     "LIST 1\r\nSTAT\r\n",
     "+OK 1 120\r\n+OK 1 120\r\n",
     {"S:+OK 1 120\r\n", "S:+OK 1 120\r\n"}},
    {"OneEmptyLine", "RETR 1\r\n", "+OK\r\n\r\n.\r\n", {"S:+OK\r\n", "M:|\r\n.\r\n"}},
    {"DotLines",
     "RETR 1\r\n",
     "+OK 40 octets\r\nSubject: x\r\n\r\n..dot\r\n..\r\nend\r\n.\r\n",
     {"S:+OK 40 octets\r\n",
      "M:Subject: x\r\n\r\n.dot\r\n.\r\nend|Subject: x\r\n\r\n..dot\r\n..\r\nend\r\n.\r\n"}},
    {"LargerThanABlock",
     "RETR 1\r\n",
     "+OK big\r\n" + kBigBody + ".\r\n",
     {"S:+OK big\r\n", "M:" + Unstuffed(kBigBody) + "|" + kBigBody + ".\r\n"}},
    // Bodies whose first line begins like a status line are bodies.
    {"RetrBodyOk",
     "RETR 1\r\n",
     "+OK\r\n+OK X5O\r\n.\r\n",
     {"S:+OK\r\n", "M:+OK X5O|+OK X5O\r\n.\r\n"}},
    {"TopBodyErr",
     "TOP 1 0\r\n",
     "+OK\r\n-ERR X5O\r\n.\r\n",
     {"S:+OK\r\n", "M:-ERR X5O|-ERR X5O\r\n.\r\n"}},
    {"UidlBodyContinuation",
     "UIDL\r\n",
     "+OK\r\n+ X5O\r\n.\r\n",
     {"S:+OK\r\n", "M:+ X5O|+ X5O\r\n.\r\n"}},
    // (The transforms unstuff a dot only behind a line break: the body's
    // first line keeps both dots in the plain form.)
    {"CapaBodyDot", "CAPA\r\n", "+OK\r\n..X5O\r\n.\r\n", {"S:+OK\r\n", "M:..X5O|..X5O\r\n.\r\n"}},
    {"AuthListing", "AUTH\r\n", "+OK\r\nPLAIN\r\n.\r\n", {"S:+OK\r\n", "M:PLAIN|PLAIN\r\n.\r\n"}},
    // Pipelined runs: each answer is cut for the command it answers.
    {"StatThenRetrInOneWrite",
     "STAT\r\nRETR 1\r\n",
     "+OK 1 5\r\n+OK 5 octets\r\n+OK X5O\r\n.\r\n",
     {"S:+OK 1 5\r\n", "S:+OK 5 octets\r\n", "M:+OK X5O|+OK X5O\r\n.\r\n"}},
    {"TwoStatusLines",
     "NOOP\r\nSTAT\r\n",
     "+OK\r\n+OK 2 320\r\n",
     {"S:+OK\r\n", "S:+OK 2 320\r\n"}},
    {"StatusThenListing",
     "STAT\r\nLIST\r\n",
     "+OK 1 5\r\n+OK 1 messages\r\n1 5\r\n.\r\n",
     {"S:+OK 1 5\r\n", "S:+OK 1 messages\r\n", "M:1 5|1 5\r\n.\r\n"}},
    {"ResponseBehindABody",
     "RETR 1\r\nQUIT\r\n",
     "+OK\r\nA\r\n.\r\n+OK bye\r\n",
     {"S:+OK\r\n", "M:A|A\r\n.\r\n", "S:+OK bye\r\n"}},
    {"TwoBodies",
     "RETR 1\r\nRETR 2\r\n",
     "+OK\r\n+OK A\r\n.\r\n+OK\r\n-ERR B\r\n.\r\n",
     {"S:+OK\r\n", "M:+OK A|+OK A\r\n.\r\n", "S:+OK\r\n", "M:-ERR B|-ERR B\r\n.\r\n"}},
    {"ThreeCommandsLowerCase",
     "stat\r\nlist\r\nretr 1\r\n",
     "+OK 1 3\r\n+OK\r\n1 3\r\n.\r\n+OK\r\n+OK\r\n.\r\n",
     {"S:+OK 1 3\r\n", "S:+OK\r\n", "M:1 3|1 3\r\n.\r\n", "S:+OK\r\n", "M:+OK|+OK\r\n.\r\n"}},
    {"RetrAnsweredByErrThenRetr",
     "RETR 9\r\nRETR 1\r\n",
     "-ERR no\r\n+OK\r\n+OK X5O\r\n.\r\n",
     {"S:-ERR no\r\n", "S:+OK\r\n", "M:+OK X5O|+OK X5O\r\n.\r\n"}},
    // An unknown command: a body after its "+OK" while nothing else is due.
    {"UnknownCommandsBody",
     "XTND XLST\r\n",
     "+OK\r\n+OK X5O\r\n.\r\n",
     {"S:+OK\r\n", "M:+OK X5O|+OK X5O\r\n.\r\n"}},
    {"UnknownCommandAnsweredByErr",
     "XFOO\r\nSTAT\r\n",
     "-ERR what\r\n+OK 1 2\r\n",
     {"S:-ERR what\r\n", "S:+OK 1 2\r\n"}},
    {"UnknownCommandsBodyBeforeThePipelinedNext",
     "XTND XLST\r\nSTAT\r\n",
     "+OK\r\n1 a\r\n.\r\n+OK 1 2\r\n",
     {"S:+OK\r\n", "M:1 a|1 a\r\n.\r\n", "S:+OK 1 2\r\n"}},

    // Server data that cannot be placed fails the analyzer: none of it
    // reaches the client.
    {"Unsolicited", "", "+OK X5O\r\n.\r\n", {}, true},
    {"BehindTheLastAnswer", "NOOP\r\n", "+OK\r\n+OK X5O\r\n.\r\n", {"S:+OK\r\n"}, true},
    {"BehindAnErrAnswer", "RETR 1\r\n", "-ERR no\r\n+OK X5O\r\n.\r\n", {"S:-ERR no\r\n"}, true},
    {"NotAStatusLine", "STAT\r\n", "hello\r\n.\r\n", {}, true},
    {"ContinuationOutsideSasl", "USER bob\r\n", "+ \r\n", {}, true},
    {"OverlongStatusLine", "NOOP\r\n", "+OK " + std::string(1100, 'x') + "\r\n", {}, true},
    {"OverlongUnfinishedStatusLine", "NOOP\r\n", "-ERR " + std::string(1100, 'x'), {}, true},
    {"CrInsideAStatusLine", "NOOP\r\nRETR 1\r\n", "+OK\rX5O\r\n", {}, true},
    // Ambiguous dot lines: an LF-tolerant client would end the body there and
    // read the rest as the next answer. Neither the message nor anything of
    // that second answer comes out.
    {"LfOnlyDotLine",
     "RETR 1\r\nRETR 2\r\n",
     "+OK 1\r\nhello\n.\n+OK smuggled\r\n.\r\n",
     {"S:+OK 1\r\n"},
     true},
    {"DotCrLfAfterLfOnlyLines",
     "RETR 1\r\nRETR 2\r\n",
     "+OK 1\r\nhello\nworld\n.\r\n+OK smuggled\r\n.\r\n",
     {"S:+OK 1\r\n"},
     true},
    {"CrDotLf",
     "RETR 1\r\nRETR 2\r\n",
     "+OK 1\r\nhello\r.\n+OK smuggled\r\n.\r\n",
     {"S:+OK 1\r\n"},
     true},
    {"LfOnlyDotLineOfAListing",
     "LIST\r\nSTAT\r\n",
     "+OK\r\n1 5\n.\n+OK 1 5\r\n.\r\n",
     {"S:+OK\r\n"},
     true},
    {"EmptyBodyEndedByABareLf",
     "RETR 1\r\nRETR 2\r\n",
     "+OK\r\n.\n+OK\r\nx\r\n.\r\n",
     {"S:+OK\r\n"},
     true},
    // Bare LFs in lines that are no dot line are content.
    {"BareLfsInsideABody",
     "RETR 1\r\n",
     "+OK\r\na\nb\r\n..b\n.c\n\r\n.\r\n",
     {"S:+OK\r\n", "M:a\nb\r\n.b\n.c\n|a\nb\r\n..b\n.c\n\r\n.\r\n"}},
    {"StatusLineWhereAnUnknownCommandsBodyMayBe",
     "XTND XLST\r\nSTAT\r\n",
     "+OK\r\n+OK X5O\r\n.\r\n",
     {"S:+OK\r\n"},
     true},
    // A client must not pipeline behind AUTH: its lines until the final
    // answer are taken as the exchange's, so a RETR there is no command.
    {"PipelinedBehindAuth",
     "AUTH PLAIN\r\nAGJvYgBzZWNyZXQ=\r\nRETR 1\r\n",
     "+ \r\n+OK logged in\r\n+OK\r\n+OK X5O\r\n.\r\n",
     {"S:+ \r\n", "S:+OK logged in\r\n", "S:+OK\r\n"},
     true},
};

class CutCases : public AnalyzerTest, public ::testing::WithParamInterface<CutCase> {
 protected:
  void Check(const Driver& d) const {
    EXPECT_EQ(d.items, GetParam().items);
    EXPECT_EQ(HostFailed(d.analyzer.ErrorState()), GetParam().refused);
  }
};

TEST_P(CutCases, Whole) {
  Begin(GetParam().client);
  Server(GetParam().server);
  Check(driver);
}

TEST_P(CutCases, ByteByByte) {
  Begin(GetParam().client);
  const std::string& server = GetParam().server;
  for (size_t i = 0; i < server.size(); ++i) {
    Server(std::string_view(server).substr(i, 1));
  }
  Check(driver);
}

TEST_P(CutCases, ClientCommandsByteByByte) {
  Server(kGreeting);
  items.clear();
  for (const char c : GetParam().client) Client(std::string(1, c));
  Server(GetParam().server);
  Check(driver);
}

TEST_P(CutCases, AtEverySplit) {
  const std::string_view server = GetParam().server;
  if (server.size() > 200) GTEST_SKIP() << "covered byte by byte";
  for (size_t split = 1; split < server.size(); ++split) {
    Driver fresh(*this);
    fresh.Begin(GetParam().client);
    fresh.Server(server.substr(0, split));
    fresh.Server(server.substr(split));
    EXPECT_EQ(fresh.items, GetParam().items) << "split at " << split;
    EXPECT_EQ(HostFailed(fresh.analyzer.ErrorState()), GetParam().refused) << "split at " << split;
  }
}

INSTANTIATE_TEST_SUITE_P(Responses, CutCases, ::testing::ValuesIn(kCutCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A client that goes on after an unknown command's "+OK" took that answer as
// whole: what the server sends next answers the next command.
TEST_F(AnalyzerTest, AClientThatGoesOnClosesAnUnknownCommandsAnswer) {
  Begin("XFOO\r\n");
  Server("+OK\r\n");
  Client("STAT\r\n");
  Server("+OK 1 2\r\n");
  EXPECT_EQ(items, (Items{"S:+OK\r\n", "S:+OK 1 2\r\n"}));
  EXPECT_EQ(analyzer.ErrorState(), ERR_OK);
}

// After an SASL exchange the client's lines are commands again.
TEST_F(AnalyzerTest, CommandsAfterAnSaslExchange) {
  Begin("AUTH PLAIN\r\n");
  Server("+ \r\n");
  Client("AGJvYgBzZWNyZXQ=\r\n");
  Server("+OK logged in\r\n");
  Client("LIST\r\n");
  Server("+OK\r\n+OK X5O\r\n.\r\n");
  EXPECT_EQ(items,
            (Items{"S:+ \r\n", "S:+OK logged in\r\n", "S:+OK\r\n", "M:+OK X5O|+OK X5O\r\n.\r\n"}));
  EXPECT_EQ(analyzer.ErrorState(), ERR_OK);
}

// A client line with a CR inside it may end where the server does not see
// it end: the dialogue cannot be followed.
TEST_F(AnalyzerTest, AClientLineWithACrInsideIsRefused) {
  Server(kGreeting);
  EXPECT_EQ(analyzer.ClientSent(Bytes("STAT\rRETR 1\r\n"), 14), ERR_NOT_SUPPORTED);
  EXPECT_EQ(analyzer.ErrorState(), ERR_NOT_SUPPORTED);
}

// The end of a body longer than the blocks the collector is read back in,
// arriving with its status line (so the front is scanned from the
// collector) and then in two more chunks split anywhere around the
// terminator (scanned where they arrive).
TEST_F(AnalyzerTest, BodyEndIsFoundAtEverySplitAroundTheTerminator) {
  std::string body;
  for (int i = 0; body.size() < 40000; ++i) {
    body += "line " + std::to_string(i) + (i % 7 == 0 ? "\r\n..dot\r\n" : "\r\n");
  }
  const std::string response = "+OK\r\n" + body + ".\r\n+OK bye\r\n";
  const Items expected = {"S:+OK\r\n", "M:" + Unstuffed(body) + "|" + body + ".\r\n",
                          "S:+OK bye\r\n"};
  const size_t terminator = 5 + body.size() - 2;
  for (const size_t first : {size_t{100}, size_t{30000}}) {
    for (size_t split = terminator - 6; split <= terminator + 8; ++split) {
      Driver fresh(*this);
      fresh.Begin("RETR 1\r\nQUIT\r\n");
      fresh.Server(std::string_view(response).substr(0, first));
      fresh.Server(std::string_view(response).substr(first, split - first));
      fresh.Server(std::string_view(response).substr(split));
      EXPECT_EQ(fresh.items, expected) << "chunks end at " << first << " and " << split;
    }
  }
}

TEST_F(AnalyzerTest, AfterAMessageTheCollectorStartsAfresh) {
  Begin("RETR 1\r\n");
  Server("+OK\r\nA\r\n.\r\n");
  EXPECT_EQ(analyzer.CollectedLength(), 0u);
  Client("STAT\r\n");
  Server("+OK 1 2\r\n");
  EXPECT_EQ(items, (Items{"S:+OK\r\n", "M:A|A\r\n.\r\n", "S:+OK 1 2\r\n"}));
}

// The plain-form IO of a released message is written over by the next one:
// a smaller message after a larger one holds nothing of the larger.
TEST_F(AnalyzerTest, EachMessageGetsOnlyItsOwnPlainForm) {
  Begin("RETR 1\r\nRETR 2\r\nRETR 1\r\n");
  Server("+OK\r\n" + kBigBody + ".\r\n");
  Server("+OK\r\nA\r\n.\r\n");
  Server("+OK\r\n" + kBigBody + ".\r\n");
  const std::string big = "M:" + Unstuffed(kBigBody) + "|" + kBigBody + ".\r\n";
  EXPECT_EQ(items, (Items{"S:+OK\r\n", big, "S:+OK\r\n", "M:A|A\r\n.\r\n", "S:+OK\r\n", big}));
}

TEST_F(AnalyzerTest, DataArrivingWhileAMessageIsHeldWaitsBehindIt) {
  Begin("RETR 1\r\nSTAT\r\n");
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\nA\r\n.\r\n"), 11), 0);
  TrafficProtocoller::IContentItem* item = nullptr;
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  analyzer.ReleaseContent(item);  // the status line
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  ASSERT_EQ(item->IsMessage(), 1);
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK 9\r\n"), 7), 0);
  EXPECT_EQ(analyzer.BacklogLength(), 7u);
  item->SetChecked(1);
  ASSERT_EQ(analyzer.CompleteContent(item), ERR_OK);
  EXPECT_EQ(testing_support::ReadAll(item->GetIo()), "A\r\n.\r\n");
  analyzer.ReleaseContent(item);
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  EXPECT_EQ(testing_support::ReadAll(item->GetIo()), "+OK 9\r\n");
  analyzer.ReleaseContent(item);
  EXPECT_EQ(analyzer.HasContent(), 0);
}

TEST_F(AnalyzerTest, CheckerChangesReachTheWireForm) {
  Begin("RETR 1\r\n");
  Server("+OK\r\n");
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("A\r\n.\r\n"), 6), 0);
  TrafficProtocoller::IContentItem* item = nullptr;
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  testing_support::WriteAll(item->GetIo(), ".hidden\r\n.\r\nx");
  ASSERT_EQ(analyzer.CompleteContent(item), ERR_OK);
  ASSERT_EQ(analyzer.CompleteContent(item), ERR_OK);  // re-encoded once only
  EXPECT_EQ(testing_support::ReadAll(item->GetIo()), ".hidden\r\n..\r\nx\r\n.\r\n");
  analyzer.ReleaseContent(item);
}

TEST_F(AnalyzerTest, MimeVersionIsAddedForTheCheck) {
  Begin("RETR 1\r\n");
  Server("+OK\r\nFrom: a\r\nContent-Type: text/plain\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(
      items,
      (Items{"S:+OK\r\n",
             "M:From: a\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody|"
             "From: a\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody\r\n.\r\n"}));
}

// A client RETR detected while an answer is still arriving drops nothing:
// the answer, the message behind it and the new answer all come out, in
// order.
TEST_F(AnalyzerTest, RetrOnAConfirmedSessionDropsNothing) {
  LogIn();
  Client("RETR 1\r\n");
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\nhalf a bo"), 14), 0);
  EXPECT_EQ(analyzer.HasContent(), 1);
  EXPECT_EQ(Client("RETR 2\r\n"), VERDICT_POP3_RETRIEVING);
  EXPECT_EQ(analyzer.HasContent(), 1);
  Drain();
  Server("dy\r\n.\r\n+OK\r\nB\r\n.\r\n");
  EXPECT_EQ(items, (Items{"S:+OK\r\n", "M:half a body|half a body\r\n.\r\n", "S:+OK\r\n",
                          "M:B|B\r\n.\r\n"}));
}

// Keep-alive replies: stripped where the dialogue places them, from the
// collector or from behind a held message.
TEST_F(AnalyzerTest, KeepAliveRepliesAreStrippedInTheirPlace) {
  struct Replies final : IKeepAliveReplies {
    void ReplyStripped() override { ++count; }
    int count = 0;
  } replies;
  CPOP3SessionAnalyzer a(task, &session, target->object(), plugintest::kQuietIntervalMs, &replies);
  auto feed = [&](std::string_view chunk) {
    ASSERT_GE(a.Process(SIDE_SERVER, Bytes(chunk), Length(chunk)), 0);
  };
  auto take = [&]() {
    TrafficProtocoller::IContentItem* item = nullptr;
    EXPECT_EQ(a.GetContent(&item, 0), ERR_OK);
    std::string bytes = item != nullptr ? testing_support::ReadAll(item->GetIo()) : "<none>";
    if (item != nullptr && item->IsMessage() != 0) {
      item->SetChecked(1);
      a.CompleteContent(item);
    }
    a.ReleaseContent(item);
    return bytes;
  };
  feed(kGreeting);
  EXPECT_EQ(take(), kGreeting);
  ASSERT_EQ(a.ClientSent(Bytes("RETR 1\r\nSTAT\r\n"), 14), ERR_OK);
  feed("+OK\r\nA\r\n.\r\n");
  EXPECT_EQ(take(), "+OK\r\n");
  // The message is held; two NOOPs went out during its check.
  TrafficProtocoller::IContentItem* message = nullptr;
  ASSERT_EQ(a.GetContent(&message, 0), ERR_OK);
  ASSERT_EQ(message->IsMessage(), 1);
  ASSERT_EQ(a.KeepAlivesSent(2), ERR_OK);
  EXPECT_FALSE(a.KeepAliveReplyDue());  // STAT's answer comes first
  feed("+OK 1 1\r\n+OK\r\n+o");
  EXPECT_EQ(replies.count, 0);  // not stripped behind a held message before its turn
  message->SetChecked(1);
  a.CompleteContent(message);
  a.ReleaseContent(message);
  EXPECT_EQ(take(), "+OK 1 1\r\n");
  EXPECT_EQ(replies.count, 1);
  EXPECT_TRUE(a.KeepAliveReplyDue());
  feed("k\r\n");
  EXPECT_EQ(replies.count, 2);
  EXPECT_FALSE(a.KeepAliveReplyDue());
  EXPECT_EQ(a.HasContent(), 0);
  EXPECT_EQ(a.CollectedLength(), 0u);
}

TEST_F(AnalyzerTest, KeepAliveRepliesDueBehindAHeldMessageAreStrippedThere) {
  Begin("RETR 1\r\n");
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\nA\r\n.\r\n"), 11), 0);
  TrafficProtocoller::IContentItem* item = nullptr;
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  analyzer.ReleaseContent(item);  // the status line
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  ASSERT_EQ(analyzer.KeepAlivesSent(1), ERR_OK);
  EXPECT_TRUE(analyzer.KeepAliveReplyDue());
  Client("STAT\r\n");
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n+OK 1 1\r\n"), 14), 0);
  EXPECT_FALSE(analyzer.KeepAliveReplyDue());
  EXPECT_EQ(analyzer.BacklogLength(), 9u);  // STAT's answer waits behind the message
  item->SetChecked(1);
  analyzer.CompleteContent(item);
  analyzer.ReleaseContent(item);
  Drain();
  EXPECT_EQ(items, (Items{"S:+OK 1 1\r\n"}));
}

// A reply where a keep-alive reply is due that is no status line cannot be
// placed.
TEST_F(AnalyzerTest, AKeepAliveReplyThatIsNoStatusLineIsRefused) {
  Begin("");
  ASSERT_EQ(analyzer.KeepAlivesSent(1), ERR_OK);
  EXPECT_LT(analyzer.Process(SIDE_SERVER, Bytes("X5O\r\n"), 5), 0);
  TrafficProtocoller::IContentItem* item = nullptr;
  EXPECT_EQ(analyzer.GetContent(&item, 1), ERR_NOT_FOUND);
}

// The client keep-alive.

class KeepAliveTest : public AnalyzerTest {
 protected:
  KeepAliveTest() : AnalyzerTest(&clock_) {}
  // One interval passes; waits until the client has `lines` lines in all.
  bool IntervalPasses(size_t lines) {
    clock_.Tick();
    return target->WaitLines(SIDE_CLIENT, kClientKeepAliveLine, lines);
  }

 private:
  plugintest::ManualClock clock_;
};

struct KeepAliveCase {
  const char* name;
  std::vector<std::string> command;  // the client's chunks
  std::string status;                // the server's status lines
  bool running;                      // after their release
  std::string rest;                  // what completes the answers due
};
void PrintTo(const KeepAliveCase& row, std::ostream* os) { *os << row.name; }

const KeepAliveCase kKeepAliveCases[] = {
    {"Retr", {"RETR 1\r\n"}, "+OK 120 octets\r\n", true, "A\r\n.\r\n"},
    {"RetrLowerCase", {"retr 1\r\n"}, "+OK 120 octets\r\n", true, "A\r\n.\r\n"},
    {"RetrInPieces", {"RE", "TR 1", "\r\n"}, "+OK\r\n", true, "A\r\n.\r\n"},
    {"Top", {"TOP 1 0\r\n"}, "+OK\r\n", true, "A\r\n.\r\n"},
    {"RetrAnsweredByErr", {"RETR 9\r\n"}, "-ERR no such message\r\n", false, ""},
    {"RetrAnsweredByLowerCaseOk", {"RETR 1\r\n"}, "+ok\r\n", false, "A\r\n.\r\n"},
    {"List", {"LIST\r\n"}, "+OK 2 messages\r\n", false, ".\r\n"},
    {"Stat", {"STAT\r\n"}, "+OK 2 320\r\n", false, ""},
    {"Noop", {"NOOP\r\n"}, "+OK\r\n", false, ""},
    {"Uidl", {"UIDL\r\n"}, "+OK\r\n", false, ".\r\n"},
    {"Capa", {"CAPA\r\n"}, "+OK\r\n", false, ".\r\n"},
    {"StatBeforeRetrInOneRun", {"STAT\r\nRETR 1\r\n"}, "+OK 2 320\r\n", false, "+OK\r\nA\r\n.\r\n"},
    {"RetrPipelinedBehindStat", {"STAT\r\nRETR 1\r\n"}, "+OK 2 320\r\n+OK\r\n", true, "A\r\n.\r\n"},
};

class KeepAliveCases : public KeepAliveTest, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(KeepAliveCases, RunsOnlyAfterTheOkOfAMessageCommand) {
  LogIn();
  EXPECT_FALSE(analyzer.ClientKeepAliveRunning());
  for (const std::string& chunk : GetParam().command) Client(chunk);
  Server(GetParam().status);
  EXPECT_EQ(analyzer.ClientKeepAliveRunning(), GetParam().running);
  // The rest of the answers, then the next status line (whatever it
  // answers) does not start it again.
  if (!GetParam().rest.empty()) Server(GetParam().rest);
  Client("NOOP\r\n");
  Server("+OK\r\n");
  EXPECT_FALSE(analyzer.ClientKeepAliveRunning());
  EXPECT_EQ(analyzer.ErrorState(), ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(Commands, KeepAliveCases, ::testing::ValuesIn(kKeepAliveCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(KeepAliveTest, InjectsLinesWhileTheBodyComesAndStopsAtCompletion) {
  LogIn();
  Client("RETR 1\r\n");
  Server("+OK 7 octets\r\n");
  ASSERT_TRUE(analyzer.ClientKeepAliveRunning());
  ASSERT_TRUE(IntervalPasses(1));
  ASSERT_TRUE(IntervalPasses(2));
  Server("Body\r\n.\r\n");  // completed by Drain
  EXPECT_FALSE(analyzer.ClientKeepAliveRunning());
  EXPECT_EQ(target->Deliveries().size(), 2u);  // nothing else was sent
  Client("STAT\r\n");
  Server("+OK 1 7\r\n");
  EXPECT_FALSE(analyzer.ClientKeepAliveRunning());
}

TEST_F(KeepAliveTest, StopsBeforeTheDotOfAnEmptyBody) {
  LogIn();
  Client("TOP 1 0\r\n");
  Server("+OK\r\n");
  ASSERT_TRUE(analyzer.ClientKeepAliveRunning());
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes(".\r\n"), 3), 0);
  EXPECT_FALSE(analyzer.ClientKeepAliveRunning());
  Drain();
  EXPECT_EQ(items.back(), "S:.\r\n");
}

TEST_F(KeepAliveTest, AMessageReleasedUncompletedStopsIt) {
  LogIn();
  Client("RETR 1\r\n");
  Server("+OK\r\n");
  ASSERT_TRUE(analyzer.ClientKeepAliveRunning());
  // Released without completion (as when a check fails).
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("x\r\n.\r\n"), 6), 0);
  TrafficProtocoller::IContentItem* item = nullptr;
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  analyzer.ReleaseContent(item);
  EXPECT_FALSE(analyzer.ClientKeepAliveRunning());
}

TEST_F(AnalyzerTest, RestartClientKeepAliveAnswersStartSending) {
  EXPECT_EQ(analyzer.RestartClientKeepAlive(), ERR_OK);
  EXPECT_TRUE(analyzer.ClientKeepAliveRunning());
  EXPECT_EQ(analyzer.RestartClientKeepAlive(), ERR_OK);  // stopped first
}

// Partial content at the end of a session.

struct PartialCase {
  const char* name;
  std::string client;  // sent after the greeting ("": the greeting is due)
  std::string server;
  std::string partial;  // "<none>": ERR_NOT_FOUND
};
void PrintTo(const PartialCase& row, std::ostream* os) { *os << row.name; }

const PartialCase kPartialCases[] = {
    {"Nothing", "", "", "<none>"},
    {"UnfinishedGreeting", "", "+OK 1 mess", "+OK 1 mess"},
    {"UnfinishedStatusLine", "STAT\r\n", "+OK 1 mess", "+OK 1 mess"},
    {"UnfinishedErr", "STAT\r\n", "-ER", "-ER"},
    {"UnfinishedContinuation", "AUTH PLAIN\r\n", "+ abc", "+ abc"},
    // The front of a body is never passed on unchecked, not even when it
    // begins like a status line.
    {"UnfinishedBody", "RETR 1\r\n", "+OK\r\nSubject: secret\r\n", "<none>"},
    {"UnfinishedFirstBodyLine", "RETR 1\r\n", "+OK\r\n+OK X5O", "<none>"},
    {"UnfinishedUnknownBody", "XTND XLST\r\n", "+OK\r\n+OK X5O", "<none>"},
    {"NothingDue", "", "<greeting>+OK X5O", "<none>"},
    {"UnrecognisedData", "STAT\r\n", "hello", "<none>"},
};

class PartialCases : public AnalyzerTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialCases, OnlyAnUnfinishedStatusLineThatIsDue) {
  std::string server = GetParam().server;
  if (!GetParam().client.empty() || server.rfind("<greeting>", 0) == 0) {
    Begin(GetParam().client);
    if (server.rfind("<greeting>", 0) == 0) server = server.substr(10);
  }
  Server(server);
  TrafficProtocoller::IContentItem* item = nullptr;
  const HostError rc = analyzer.GetContent(&item, 1);
  if (GetParam().partial == "<none>") {
    EXPECT_EQ(rc, ERR_NOT_FOUND);
    EXPECT_EQ(item, nullptr);
    return;
  }
  ASSERT_EQ(rc, ERR_OK);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(testing_support::ReadAll(item->GetIo()), GetParam().partial);
  analyzer.ReleaseContent(item);
  EXPECT_EQ(analyzer.CollectedLength(), server.size());  // untouched
}

INSTANTIATE_TEST_SUITE_P(Close, PartialCases, ::testing::ValuesIn(kPartialCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(AnalyzerTest, GetContentWithoutPartialFindsNothing) {
  Server("+OK 1 mess");
  TrafficProtocoller::IContentItem* item = nullptr;
  EXPECT_EQ(analyzer.GetContent(&item, 0), ERR_NOT_FOUND);
  EXPECT_EQ(analyzer.GetContent(nullptr, 1), ERR_BAD_POINTER);
}

// Failures.

class AnalyzerFaults : public ::testing::Test, protected HostFixture {
 protected:
  // Feeds `analyzer` the greeting and releases its line, then tells it the
  // client sent `commands`.
  void Begin(CPOP3SessionAnalyzer& analyzer, std::string_view commands) {
    ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes(kGreeting), Length(kGreeting)), 0);
    TrafficProtocoller::IContentItem* item = nullptr;
    ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
    analyzer.ReleaseContent(item);
    ASSERT_EQ(analyzer.ClientSent(Bytes(commands), Length(commands)), ERR_OK);
  }
  // The item now held, released after its status line's cut: the answer
  // "+OK" of a listing. (A listing, not a message: a message's "+OK" starts
  // the client keep-alive, whose thread makes host calls of its own, and
  // these tests count the host's calls.)
  void ReleaseStatusLine(CPOP3SessionAnalyzer& analyzer) {
    TrafficProtocoller::IContentItem* item = nullptr;
    ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
    ASSERT_EQ(item->IsMessage(), 0);
    analyzer.ReleaseContent(item);
  }
};

TEST_F(AnalyzerFaults, NoCollectorMeansNotReady) {
  host.Faults().FailNth(HostOp::kCreateObject, 1, ERR_NO_MEMORY);
  CPOP3SessionAnalyzer analyzer(task, &session, target->object());
  EXPECT_EQ(analyzer.IsReady(), 0);
  EXPECT_EQ(analyzer.ErrorState(), ERR_NO_MEMORY);
  EXPECT_EQ(analyzer.Detect(SIDE_SERVER, Bytes("+OK\r\n"), 5), VERDICT_NOT_RECOGNISED);
  EXPECT_EQ(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), ERR_NO_MEMORY);
  EXPECT_EQ(analyzer.ClientSent(Bytes("STAT\r\n"), 6), ERR_NO_MEMORY);
  EXPECT_EQ(analyzer.HasContent(), 0);
}

TEST_F(AnalyzerFaults, AFailedCollectorWriteFailsTheAnalyzerForGood) {
  CPOP3SessionAnalyzer analyzer(task, &session, target->object());
  ASSERT_EQ(analyzer.IsReady(), 1);
  host.Faults().FailNth(HostOp::kWriteAt, 1, ERR_NO_MEMORY);
  EXPECT_EQ(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), ERR_NO_MEMORY);
  EXPECT_EQ(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), ERR_NO_MEMORY);
  EXPECT_EQ(analyzer.HasContent(), 0);
  TrafficProtocoller::IContentItem* item = nullptr;
  EXPECT_EQ(analyzer.GetContent(&item, 1), ERR_NOT_FOUND);
  EXPECT_EQ(analyzer.CompleteContent(nullptr), ERR_NO_MEMORY);
}

TEST_F(AnalyzerFaults, AStatusItemThatCannotBeMadeIsReportedAndRetried) {
  CPOP3SessionAnalyzer analyzer(task, &session, target->object());
  host.Faults().FailNth(HostOp::kCreateObject, 1, ERR_NO_MEMORY);  // the item's own IO
  EXPECT_EQ(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), ERR_INTERNAL);
  EXPECT_EQ(analyzer.HasContent(), 0);
  EXPECT_EQ(analyzer.CollectedLength(), 5u);  // nothing was cut
  ASSERT_EQ(analyzer.ClientSent(Bytes("NOOP\r\n"), 6), ERR_OK);
  EXPECT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), 0);
  EXPECT_EQ(analyzer.HasContent(), 1);
}

TEST_F(AnalyzerFaults, AFailedReEncodingIsReported) {
  CPOP3SessionAnalyzer analyzer(task, &session, target->object());
  Begin(analyzer, "LIST\r\n");
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), 0);
  ReleaseStatusLine(analyzer);
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("A\r\n.\r\n"), 6), 0);
  TrafficProtocoller::IContentItem* item = nullptr;
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  host.Faults().FailNth(HostOp::kWriteAt, 1, ERR_NO_MEMORY, /*sticky=*/true);
  EXPECT_LT(analyzer.CompleteContent(item), 0);
  host.Faults().Clear();
  analyzer.ReleaseContent(item);
  EXPECT_EQ(analyzer.CollectedLength(), 0u);
}

// A body with dot-stuffed lines is unstuffed into an IO of its own when it
// ends; when that copy fails, the item has no IO at all, so no part of the
// body passes for the whole of it.
TEST_F(AnalyzerFaults, APlainFormThatCannotBeMadeWholeGivesNoIo) {
  // Writes of the second chunk: to the collector (1), then the unstuffing
  // into the item's IO (2, 3, ...).
  for (const uint32_t nth : {2u, 3u}) {
    SCOPED_TRACE(nth);
    CPOP3SessionAnalyzer analyzer(task, &session, target->object());
    Begin(analyzer, "LIST\r\n");
    ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), 0);
    ReleaseStatusLine(analyzer);
    const std::string head = kBigBody.substr(0, 6000);
    ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes(head), Length(head)), 0);
    host.Faults().FailNth(HostOp::kWriteAt, nth, ERR_NO_MEMORY);
    const std::string rest = kBigBody.substr(6000) + ".\r\n";
    ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes(rest), Length(rest)), 0);
    host.Faults().Clear();
    TrafficProtocoller::IContentItem* item = nullptr;
    ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
    ASSERT_EQ(item->IsMessage(), 1);
    EXPECT_EQ(item->GetIo(), nullptr);
    EXPECT_EQ(analyzer.CompleteContent(item), ERR_NOT_AVAILABLE);
    analyzer.ReleaseContent(item);
    EXPECT_EQ(analyzer.ErrorState(), ERR_OK);
  }
}

// A body without dot-stuffed lines is checked where it was collected; one
// with them, or one that needs the MIME-Version line, in an IO of its own.
TEST_F(AnalyzerTest, OnlyABodyThatIsItsOwnPlainFormIsCheckedInPlace) {
  const struct {
    const char* name;
    std::string body;
    bool inPlace;
  } cases[] = {
      {"plain", "Subject: a\r\n\r\nbody\r\n", true},
      {"dots at the very start", "..x\r\n", true},
      {"a dot-stuffed line", "Subject: a\r\n\r\n..x\r\n", false},
      {"a line with one dot and more", "Subject: a\r\n\r\n.x\r\n", true},
      {"needs the MIME-Version line", "From: a\r\nContent-Type: text/plain\r\n\r\nbody\r\n", false},
      {"has MIME-Version", "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nb\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d(*this);
    d.Begin("RETR 1\r\n");
    ASSERT_GE(d.analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), 0);
    TrafficProtocoller::IContentItem* item = nullptr;
    ASSERT_EQ(d.analyzer.GetContent(&item, 0), ERR_OK);
    d.analyzer.ReleaseContent(item);
    const std::string wire = c.body + ".\r\n";
    ASSERT_GE(d.analyzer.Process(SIDE_SERVER, Bytes(wire), Length(wire)), 0);
    ASSERT_EQ(d.analyzer.GetContent(&item, 0), ERR_OK);
    ASSERT_EQ(item->IsMessage(), 1);
    EXPECT_EQ(static_cast<CMailContent*>(item)->ownsIo, !c.inPlace);
    item->SetChecked(1);
    ASSERT_EQ(d.analyzer.CompleteContent(item), ERR_OK);
    // Either way the client gets the wire form of the plain form.
    EXPECT_EQ(testing_support::ReadAll(item->GetIo()).substr(0, 2), wire.substr(0, 2));
    d.analyzer.ReleaseContent(item);
    EXPECT_EQ(d.analyzer.CollectedLength(), 0u);
  }
}

// What the checker leaves in a body checked in place: its wire form.
TEST_F(AnalyzerTest, ACheckerThatLeavesDotLinesInPlaceGetsThemStuffed) {
  const struct {
    const char* left;
    const char* wire;
  } cases[] = {
      {"", "\r\n.\r\n"},
      {"short", "short\r\n.\r\n"},
      {"a\r\n.b\r\n.", "a\r\n..b\r\n..\r\n.\r\n"},
      {".first\r\nx", ".first\r\nx\r\n.\r\n"},
      {"ends with a line break\r\n", "ends with a line break\r\n\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    Driver d(*this);
    d.Begin("RETR 1\r\nQUIT\r\n");
    ASSERT_GE(d.analyzer.Process(SIDE_SERVER, Bytes("+OK\r\nA\r\n.\r\n"), 11), 0);
    TrafficProtocoller::IContentItem* item = nullptr;
    ASSERT_EQ(d.analyzer.GetContent(&item, 0), ERR_OK);
    d.analyzer.ReleaseContent(item);
    ASSERT_EQ(d.analyzer.GetContent(&item, 0), ERR_OK);
    ASSERT_EQ(testing_support::ReadAll(item->GetIo()), "A");
    testing_support::WriteAll(item->GetIo(), c.left);
    item->SetChecked(1);
    ASSERT_EQ(d.analyzer.CompleteContent(item), ERR_OK);
    EXPECT_EQ(testing_support::ReadAll(item->GetIo()), c.wire);
    d.analyzer.ReleaseContent(item);
    // The dialogue goes on from a clean collector.
    d.Server("+OK bye\r\n");
    EXPECT_EQ(d.items, (Items{"S:+OK bye\r\n"}));
  }
}

// A collector whose size or front cannot be had while a status line waits
// there: the failure is reported and nothing is cut, so the line never
// becomes the front of the message behind it. The next chunk cuts it.
TEST_F(AnalyzerFaults, AFailedProbeBeforeTheCutIsReported) {
  for (const HostOp op : {HostOp::kGetSize, HostOp::kReadAt}) {
    SCOPED_TRACE(op == HostOp::kGetSize ? "size" : "read");
    Driver driver(*this);
    driver.LogIn();
    driver.Client("LIST\r\n");
    host.Faults().FailNth(op, 1, ERR_UNEXPECTED);
    EXPECT_EQ(driver.Server("+OK 2 messages\r\n1 5\r\n"), ERR_UNEXPECTED);
    host.Faults().Clear();
    EXPECT_TRUE(driver.items.empty());
    EXPECT_GE(driver.Server(".\r\n"), 0);
    EXPECT_EQ(driver.items, (Items{"S:+OK 2 messages\r\n", "M:1 5|1 5\r\n.\r\n"}));
  }
}

// The response behind a released status line is looked at in the release;
// no later chunk need come to look at it again, so a failed look fails the
// analyzer. Reads in the release: the lone dot probe (1), the end search
// (2).
TEST_F(AnalyzerFaults, AResponseBehindTheLineThatCannotBeExaminedFailsTheAnalyzer) {
  for (const uint32_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    CPOP3SessionAnalyzer analyzer(task, &session, target->object());
    Begin(analyzer, "LIST\r\n");
    ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n1 a\r\n.\r\n"), 13), 0);
    TrafficProtocoller::IContentItem* item = nullptr;
    ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
    ASSERT_EQ(item->IsMessage(), 0);
    host.Faults().FailNth(HostOp::kReadAt, nth, ERR_UNEXPECTED);
    analyzer.ReleaseContent(item);
    host.Faults().Clear();
    EXPECT_EQ(analyzer.ErrorState(), ERR_UNEXPECTED);
    EXPECT_EQ(analyzer.HasContent(), 0);
  }
}

// A collector that cannot be emptied when its message goes would hand the
// delivered bytes on behind the next response: the analyzer fails instead.
TEST_F(AnalyzerFaults, ACollectorThatCannotBeEmptiedFailsTheAnalyzer) {
  CPOP3SessionAnalyzer analyzer(task, &session, target->object());
  Begin(analyzer, "LIST\r\nQUIT\r\n");
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), 0);
  ReleaseStatusLine(analyzer);
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("A\r\n.\r\n"), 6), 0);
  TrafficProtocoller::IContentItem* item = nullptr;
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  ASSERT_EQ(item->IsMessage(), 1);
  item->SetChecked(1);
  ASSERT_EQ(analyzer.CompleteContent(item), ERR_OK);
  host.Faults().FailNth(HostOp::kSetSize, 1, ERR_NO_MEMORY);
  analyzer.ReleaseContent(item);
  host.Faults().Clear();
  EXPECT_EQ(analyzer.ErrorState(), ERR_NO_MEMORY);
  EXPECT_EQ(analyzer.Process(SIDE_SERVER, Bytes("+OK bye\r\n"), 9), ERR_NO_MEMORY);
  EXPECT_EQ(analyzer.HasContent(), 0);
}

// The IO for a plain form cannot be made: the message item has none.
TEST_F(AnalyzerFaults, APlainFormWithoutIoGivesAnItemWithoutIo) {
  CPOP3SessionAnalyzer analyzer(task, &session, target->object());
  Begin(analyzer, "LIST\r\n");
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), 0);
  ReleaseStatusLine(analyzer);
  host.Faults().FailNth(HostOp::kCreateObject, 1, ERR_NO_MEMORY);
  const std::string body = "A\r\n..B\r\n.\r\n";
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes(body), Length(body)), 0);
  TrafficProtocoller::IContentItem* item = nullptr;
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  ASSERT_EQ(item->IsMessage(), 1);
  EXPECT_EQ(item->GetIo(), nullptr);
  analyzer.ReleaseContent(item);
  EXPECT_EQ(analyzer.CollectedLength(), 0u);
}

}  // namespace
