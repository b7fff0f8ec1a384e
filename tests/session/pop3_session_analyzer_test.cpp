#include "analysis/pop3_session_analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/fault_injector.h"
#include "tests/session/session_harness.h"
#include "tests/support/io_util.h"

namespace {

using framework::HostOp;
using sessiontest::Bytes;
using sessiontest::HostFixture;
using sessiontest::Length;

// What came out of the analyzer, one entry per item: "S:" and the bytes of a
// status-line item, "M:" and the plain form then "|" and the wire form of a
// message item.
using Items = std::vector<std::string>;

// Drives one analyzer the way the task and the processor do.
class Driver {
 public:
  Driver(HostFixture& fixture, uint32_t intervalMs)
      : analyzer(fixture.task, &fixture.session, fixture.target->object(), intervalMs) {}

  int32_t Client(std::string_view chunk) {
    return analyzer.Detect(SIDE_CLIENT, Bytes(chunk), Length(chunk));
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
  // Greeting, USER, PASS: POP3 confirmed.
  void LogIn() {
    Server("+OK ready\r\n");
    Client("USER bob\r\n");
    Server("+OK\r\n");
    ASSERT_EQ(Client("PASS secret\r\n"), VERDICT_POP3);
    Server("+OK logged in\r\n");
    items.clear();
  }

  CPOP3SessionAnalyzer analyzer;
  Items items;
};

class AnalyzerTest : public ::testing::Test, protected HostFixture {
 protected:
  explicit AnalyzerTest(uint32_t intervalMs = sessiontest::kQuietIntervalMs)
      : driver(*this, intervalMs) {}

  int32_t Client(std::string_view chunk) { return driver.Client(chunk); }
  HostError Server(std::string_view chunk) { return driver.Server(chunk); }
  void Drain() { driver.Drain(); }
  void LogIn() { driver.LogIn(); }

  Driver driver;
  CPOP3SessionAnalyzer& analyzer = driver.analyzer;
  Items& items = driver.items;
};

struct CutCase {
  const char* name;
  std::string server;  // everything the server sends
  Items items;         // what the client side gets, in order
};

const std::string kBigBody = [] {
  std::string body;
  for (int i = 0; body.size() < 9000; ++i) {
    body += "line " + std::to_string(i) + " of a message larger than one block\r\n";
    if (i % 50 == 0) body += "..a line that began with a dot\r\n";
  }
  return body;
}();

std::string Unstuffed(const std::string& wire) {
  // Plain form of a body without its dot line: dot lines unstuffed, the
  // last line break gone.
  std::string plain;
  for (size_t i = 0; i < wire.size(); ++i) {
    if (i >= 2 && wire.compare(i - 2, 2, "\r\n") == 0 && wire.compare(i, 2, "..") == 0) {
      continue;  // drop the first of the two dots
    }
    plain += wire[i];
  }
  return plain.substr(0, plain.size() - 2);
}

const CutCase kCutCases[] = {
    // A bare "+OK" line of 5 bytes is cut at once.
    {"BareOk", "+OK\r\n", {"S:+OK\r\n"}},
    {"OkWithText", "+OK 2 320\r\n", {"S:+OK 2 320\r\n"}},
    {"LowerCaseOk", "+ok\r\n", {"S:+ok\r\n"}},
    // "-ERR" is cut at its line end, and what follows is a response of its
    // own.
    {"Err", "-ERR no such message\r\n", {"S:-ERR no such message\r\n"}},
    {"ErrThenOk", "-ERR no\r\n+OK\r\n", {"S:-ERR no\r\n", "S:+OK\r\n"}},
    {"ErrWithoutLineEnd", "-ERR no", {}},
    // SASL continuations.
    {"ContinuationBlank", "+ \r\n", {"S:+ \r\n"}},
    {"ContinuationBare", "+\r\n", {"S:+\r\n"}},
    {"ContinuationChallenge", "+ PDE4OTY+\r\n", {"S:+ PDE4OTY+\r\n"}},
    // Empty multi-line bodies.
    {"EmptyListing", "+OK 0 messages\r\n.\r\n", {"S:+OK 0 messages\r\n", "S:.\r\n"}},
    {"EmptyListingThenStat", "+OK\r\n.\r\n+OK 0 0\r\n", {"S:+OK\r\n", "S:.\r\n", "S:+OK 0 0\r\n"}},
    // Multi-line bodies.
    {"Listing",
     "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n",
     {"S:+OK 2 messages\r\n", "M:1 120\r\n2 200|1 120\r\n2 200\r\n.\r\n"}},
    {"OneEmptyLine", "+OK\r\n\r\n.\r\n", {"S:+OK\r\n", "M:|\r\n.\r\n"}},
    {"DotLines",
     "+OK 40 octets\r\nSubject: x\r\n\r\n..dot\r\n..\r\nend\r\n.\r\n",
     {"S:+OK 40 octets\r\n",
      "M:Subject: x\r\n\r\n.dot\r\n.\r\nend|Subject: x\r\n\r\n..dot\r\n..\r\nend\r\n.\r\n"}},
    {"LargerThanABlock",
     "+OK big\r\n" + kBigBody + ".\r\n",
     {"S:+OK big\r\n", "M:" + Unstuffed(kBigBody) + "|" + kBigBody + ".\r\n"}},
    // Two answers in one chunk.
    {"TwoStatusLines", "+OK\r\n+OK 2 320\r\n", {"S:+OK\r\n", "S:+OK 2 320\r\n"}},
    {"StatusThenListing",
     "+OK 1 5\r\n+OK 1 messages\r\n1 5\r\n.\r\n",
     {"S:+OK 1 5\r\n", "S:+OK 1 messages\r\n", "M:1 5|1 5\r\n.\r\n"}},
    {"ResponseBehindABody",
     "+OK\r\nA\r\n.\r\n+OK bye\r\n",
     {"S:+OK\r\n", "M:A|A\r\n.\r\n", "S:+OK bye\r\n"}},
    {"TwoBodies",
     "+OK\r\nA\r\n.\r\n+OK\r\nB\r\n.\r\n",
     {"S:+OK\r\n", "M:A|A\r\n.\r\n", "S:+OK\r\n", "M:B|B\r\n.\r\n"}},
    // Data that is no status line is a body of its own.
    {"NoStatusLine", "hello\r\n.\r\n", {"M:hello|hello\r\n.\r\n"}},
    // A status line whose line end lies beyond the first 1024 bytes is not
    // cut.
    {"OverlongStatusLine", "+OK " + std::string(1100, 'x') + "\r\n", {}},
};

class CutCases : public AnalyzerTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutCases, Whole) {
  Server(GetParam().server);
  EXPECT_EQ(items, GetParam().items);
}

TEST_P(CutCases, ByteByByte) {
  const std::string& server = GetParam().server;
  for (size_t i = 0; i < server.size(); ++i) {
    ASSERT_GE(Server(std::string_view(server).substr(i, 1)), 0);
  }
  EXPECT_EQ(items, GetParam().items);
}

TEST_P(CutCases, AtEverySplit) {
  const std::string_view server = GetParam().server;
  if (server.size() > 200) GTEST_SKIP() << "covered byte by byte";
  for (size_t split = 1; split < server.size(); ++split) {
    Driver fresh(*this, sessiontest::kQuietIntervalMs);
    fresh.Server(server.substr(0, split));
    fresh.Server(server.substr(split));
    EXPECT_EQ(fresh.items, GetParam().items) << "split at " << split;
  }
}

INSTANTIATE_TEST_SUITE_P(Responses, CutCases, ::testing::ValuesIn(kCutCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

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
      Driver fresh(*this, sessiontest::kQuietIntervalMs);
      fresh.Server(std::string_view(response).substr(0, first));
      fresh.Server(std::string_view(response).substr(first, split - first));
      fresh.Server(std::string_view(response).substr(split));
      EXPECT_EQ(fresh.items, expected) << "chunks end at " << first << " and " << split;
    }
  }
}

TEST_F(AnalyzerTest, AfterAMessageTheCollectorStartsAfresh) {
  Server("+OK\r\nA\r\n.\r\n");
  EXPECT_EQ(analyzer.CollectedLength(), 0u);
  Server("+OK 1 2\r\n");
  EXPECT_EQ(items, (Items{"S:+OK\r\n", "M:A|A\r\n.\r\n", "S:+OK 1 2\r\n"}));
}

// The plain-form IO of a released message is written over by the next one:
// a smaller message after a larger one holds nothing of the larger.
TEST_F(AnalyzerTest, EachMessageGetsOnlyItsOwnPlainForm) {
  Server("+OK\r\n" + kBigBody + ".\r\n");
  Server("+OK\r\nA\r\n.\r\n");
  Server("+OK\r\n" + kBigBody + ".\r\n");
  const std::string big = "M:" + Unstuffed(kBigBody) + "|" + kBigBody + ".\r\n";
  EXPECT_EQ(items, (Items{"S:+OK\r\n", big, "S:+OK\r\n", "M:A|A\r\n.\r\n", "S:+OK\r\n", big}));
}

TEST_F(AnalyzerTest, DataArrivingWhileAMessageIsHeldWaitsBehindIt) {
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
  Server("+OK\r\nFrom: a\r\nContent-Type: text/plain\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(
      items,
      (Items{"S:+OK\r\n",
             "M:From: a\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody|"
             "From: a\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody\r\n.\r\n"}));
}

// The client keep-alive.

class KeepAliveTest : public AnalyzerTest {
 protected:
  KeepAliveTest() : AnalyzerTest(sessiontest::kBusyIntervalMs) {}
};

struct KeepAliveCase {
  const char* name;
  std::vector<std::string> command;  // the client's chunks
  std::string status;                // the server's status line
  bool running;                      // after that line's release
};

const KeepAliveCase kKeepAliveCases[] = {
    {"Retr", {"RETR 1\r\n"}, "+OK 120 octets\r\n", true},
    {"RetrLowerCase", {"retr 1\r\n"}, "+OK 120 octets\r\n", true},
    {"RetrInPieces", {"RE", "TR 1", "\r\n"}, "+OK\r\n", true},
    {"Top", {"TOP 1 0\r\n"}, "+OK\r\n", true},
    {"RetrAnsweredByErr", {"RETR 9\r\n"}, "-ERR no such message\r\n", false},
    {"RetrAnsweredByLowerCaseOk", {"RETR 1\r\n"}, "+ok\r\n", false},
    {"List", {"LIST\r\n"}, "+OK 2 messages\r\n", false},
    {"Stat", {"STAT\r\n"}, "+OK 2 320\r\n", false},
    {"Noop", {"NOOP\r\n"}, "+OK\r\n", false},
    {"Uidl", {"UIDL\r\n"}, "+OK\r\n", false},
    {"Capa", {"CAPA\r\n"}, "+OK\r\n", false},
    {"StatBeforeRetrInOneRun", {"STAT\r\nRETR 1\r\n"}, "+OK 2 320\r\n", false},
};

class KeepAliveCases : public KeepAliveTest, public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(KeepAliveCases, RunsOnlyAfterTheOkOfAMessageCommand) {
  LogIn();
  EXPECT_FALSE(analyzer.ClientKeepAliveRunning());
  for (const std::string& chunk : GetParam().command) Client(chunk);
  Server(GetParam().status);
  EXPECT_EQ(analyzer.ClientKeepAliveRunning(), GetParam().running);
  // The message the "+OK" announced, then the next status line (whatever
  // it answers) does not start it again.
  if (GetParam().running) Server("A\r\n.\r\n");
  Client("NOOP\r\n");
  Server("+OK\r\n");
  EXPECT_FALSE(analyzer.ClientKeepAliveRunning());
}

INSTANTIATE_TEST_SUITE_P(Commands, KeepAliveCases, ::testing::ValuesIn(kKeepAliveCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(KeepAliveTest, InjectsLinesWhileTheBodyComesAndStopsAtCompletion) {
  LogIn();
  Client("RETR 1\r\n");
  Server("+OK 7 octets\r\n");
  ASSERT_TRUE(analyzer.ClientKeepAliveRunning());
  ASSERT_TRUE(target->WaitLines(SIDE_CLIENT, kClientKeepAliveLine, 2));
  Server("Body\r\n.\r\n");  // completed by Drain
  EXPECT_FALSE(analyzer.ClientKeepAliveRunning());
  const size_t injected = target->CountLines(SIDE_CLIENT, kClientKeepAliveLine);
  EXPECT_EQ(target->Deliveries().size(), injected);  // nothing else was sent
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

TEST_F(KeepAliveTest, ResetAndMessageReleaseStopIt) {
  LogIn();
  Client("RETR 1\r\n");
  Server("+OK\r\n");
  ASSERT_TRUE(analyzer.ClientKeepAliveRunning());
  EXPECT_EQ(Client("RETR 2\r\n"), VERDICT_POP3_RETRIEVING);  // drops the response
  EXPECT_FALSE(analyzer.ClientKeepAliveRunning());
  EXPECT_TRUE(analyzer.MessageCommandPending());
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

// Detection's response reset.

TEST_F(AnalyzerTest, RetrOnAConfirmedSessionDropsTheResponseState) {
  LogIn();
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\nhalf a bo"), 14), 0);
  EXPECT_EQ(analyzer.HasContent(), 1);
  EXPECT_EQ(Client("RETR 1\r\n"), VERDICT_POP3_RETRIEVING);
  EXPECT_EQ(analyzer.HasContent(), 0);
  EXPECT_EQ(analyzer.CollectedLength(), 0u);
  Server("+OK\r\nA\r\n.\r\n");
  EXPECT_EQ(items, (Items{"S:+OK\r\n", "M:A|A\r\n.\r\n"}));
}

// Partial content at the end of a session.

struct PartialCase {
  const char* name;
  std::string server;
  std::string partial;  // "<none>": ERR_NOT_FOUND
};

const PartialCase kPartialCases[] = {
    {"Nothing", "", "<none>"},
    {"UnfinishedStatusLine", "+OK 1 mess", "+OK 1 mess"},
    {"UnfinishedErr", "-ER", "-ER"},
    // The front of a body is never passed on unchecked.
    {"UnfinishedBody", "+OK\r\nSubject: secret\r\n", "<none>"},
    {"UnrecognisedData", "hello", "<none>"},
};

class PartialCases : public AnalyzerTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialCases, OnlyAnUnfinishedStatusLine) {
  Server(GetParam().server);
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
  EXPECT_EQ(analyzer.CollectedLength(), GetParam().server.size());  // untouched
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

class AnalyzerFaults : public ::testing::Test, protected HostFixture {};

TEST_F(AnalyzerFaults, NoCollectorMeansNotReady) {
  host.Faults().FailNth(HostOp::kCreateObject, 1, ERR_NO_MEMORY);
  CPOP3SessionAnalyzer analyzer(task, &session, target->object());
  EXPECT_EQ(analyzer.IsReady(), 0);
  EXPECT_EQ(analyzer.ErrorState(), ERR_NO_MEMORY);
  EXPECT_EQ(analyzer.Detect(SIDE_SERVER, Bytes("+OK\r\n"), 5), VERDICT_NOT_RECOGNISED);
  EXPECT_EQ(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), ERR_NO_MEMORY);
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
  EXPECT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), 0);
  EXPECT_EQ(analyzer.HasContent(), 1);
}

TEST_F(AnalyzerFaults, AFailedReEncodingIsReported) {
  CPOP3SessionAnalyzer analyzer(task, &session, target->object());
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("A\r\n.\r\n"), 6), 0);
  TrafficProtocoller::IContentItem* item = nullptr;
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  host.Faults().FailNth(HostOp::kWriteAt, 1, ERR_NO_MEMORY, /*sticky=*/true);
  EXPECT_LT(analyzer.CompleteContent(item), 0);
  host.Faults().Clear();
  analyzer.ReleaseContent(item);
  EXPECT_EQ(analyzer.CollectedLength(), 0u);
}

// The plain form is made while the body is collected; when one of its
// writes fails, the message item copies the collector instead, and the
// checker still gets the whole plain form.
TEST_F(AnalyzerFaults, AFailedPlainFormWriteFallsBackToTheCollector) {
  // Writes after the status line: the first chunk to the collector (1),
  // the plain form of its first block (2) and of its rest (3), the second
  // chunk to the collector (4), ...
  for (const uint32_t nth : {2u, 3u, 5u}) {
    SCOPED_TRACE(nth);
    Driver driver(*this, sessiontest::kQuietIntervalMs);
    driver.Server("+OK\r\n");
    host.Faults().FailNth(HostOp::kWriteAt, nth, ERR_NO_MEMORY);
    driver.Server(kBigBody.substr(0, 6000));
    driver.Server(kBigBody.substr(6000) + ".\r\n");
    host.Faults().Clear();
    EXPECT_EQ(driver.analyzer.ErrorState(), ERR_OK);
    EXPECT_EQ(driver.items,
              (Items{"S:+OK\r\n", "M:" + Unstuffed(kBigBody) + "|" + kBigBody + ".\r\n"}));
  }
}

// A collector whose size or front cannot be had while a status line waits
// there: the failure is reported and nothing is cut, so the line never
// becomes the front of the message behind it. The next chunk cuts it.
TEST_F(AnalyzerFaults, AFailedProbeBeforeTheCutIsReported) {
  for (const HostOp op : {HostOp::kGetSize, HostOp::kReadAt}) {
    SCOPED_TRACE(op == HostOp::kGetSize ? "size" : "read");
    Driver driver(*this, sessiontest::kQuietIntervalMs);
    driver.LogIn();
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
// analyzer. Reads in the release: the cut's probe (1), the end search (2).
TEST_F(AnalyzerFaults, AResponseBehindTheLineThatCannotBeExaminedFailsTheAnalyzer) {
  for (const uint32_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    CPOP3SessionAnalyzer analyzer(task, &session, target->object());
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

// The plain form's IO cannot be made: the message item has no IO of its
// own, as when its constructor cannot make one.
TEST_F(AnalyzerFaults, APlainFormWithoutIoGivesAnItemWithoutIo) {
  CPOP3SessionAnalyzer analyzer(task, &session, target->object());
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), 0);
  TrafficProtocoller::IContentItem* item = nullptr;
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  analyzer.ReleaseContent(item);
  host.Faults().FailNth(HostOp::kCreateObject, 1, ERR_NO_MEMORY);
  ASSERT_GE(analyzer.Process(SIDE_SERVER, Bytes("A\r\n.\r\n"), 6), 0);
  ASSERT_EQ(analyzer.GetContent(&item, 0), ERR_OK);
  ASSERT_EQ(item->IsMessage(), 1);
  EXPECT_EQ(item->GetIo(), nullptr);
  analyzer.ReleaseContent(item);
  EXPECT_EQ(analyzer.CollectedLength(), 0u);
}

}  // namespace
