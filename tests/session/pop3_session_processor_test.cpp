#include "session/pop3_session_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "analysis/pop3_session_analyzer.h"
#include "framework/fault_injector.h"
#include "tests/session/session_harness.h"
#include "tests/support/io_util.h"

using namespace pop3;  // the plug-in under test

namespace {

using framework::HostOp;
using plugintest::Bytes;
using plugintest::CheckMode;
using plugintest::Delivery;
using plugintest::Length;
using sessiontest::ProcessorHarness;

std::string BigMessage() {
  std::string body = "From: a@example.org\r\nSubject: big\r\n\r\n";
  for (int i = 0; body.size() < 10000; ++i) {
    body += "line " + std::to_string(i) + " of a message larger than 4096 bytes\r\n";
    if (i % 40 == 0) body += "..dotted line " + std::to_string(i) + "\r\n";
  }
  return body + ".\r\n";
}

// One command and the server's answer to it.
struct Exchange {
  std::string command;
  std::string response;
  bool multiLine;
};

// A whole session: logs in with AUTH PLAIN (and its continuation), lists,
// retrieves, and ends.
std::vector<Exchange> Dialogue() {
  return {
      {"", "+OK POP3 ready\r\n", false},
      {"CAPA\r\n", "+OK\r\nUSER\r\nSASL PLAIN\r\nTOP\r\nUIDL\r\n.\r\n", true},
      {"AUTH PLAIN\r\n", "+ \r\n", false},
      {"AGJvYgBzZWNyZXQ=\r\n", "+OK logged in\r\n", false},
      {"STAT\r\n", "+OK 2 10500\r\n", false},
      {"LIST\r\n", "+OK 2 messages\r\n1 120\r\n2 10380\r\n.\r\n", true},
      {"UIDL\r\n", "+OK\r\n1 whqtswO00WBw418f9t5JxYwZ\r\n2 QhdPYR:00WBw1Ph7x7\r\n.\r\n", true},
      {"RETR 1\r\n", "+OK 120 octets\r\nSubject: dots\r\n\r\n..leading dot\r\n..\r\nlast\r\n.\r\n",
       true},
      {"RETR 2\r\n", "+OK 10380 octets\r\n" + BigMessage(), true},
      {"TOP 1 0\r\n", "+OK\r\nSubject: dots\r\n\r\n.\r\n", true},
      {"RETR 9\r\n", "-ERR no such message\r\n", false},
      {"NOOP\r\n", "+OK\r\n", false},
      {"DELE 1\r\n", "+OK message 1 deleted\r\n", false},
      {"RSET\r\n", "+OK\r\n", false},
      {"QUIT\r\n", "+OK bye\r\n", false},
  };
}

size_t MultiLineCount(const std::vector<Exchange>& dialogue) {
  size_t n = 0;
  for (const Exchange& e : dialogue) n += e.multiLine ? 1 : 0;
  return n;
}

size_t FailedNoticesIn(const std::vector<Delivery>& deliveries) {
  size_t n = 0;
  for (const Delivery& d : deliveries) {
    n += d.msgId == PS_PROCESSED && d.status == PS_FAILED && !d.hasData ? 1 : 0;
  }
  return n;
}

enum class Feed { kWhole, kByteByByte, kInTwo };
void PrintTo(Feed feed, std::ostream* os) {
  *os << (feed == Feed::kWhole ? "Whole" : feed == Feed::kByteByByte ? "ByteByByte" : "InTwo");
}

class DialogueTest : public ::testing::TestWithParam<Feed> {
 protected:
  void Run(const std::vector<Exchange>& dialogue) {
    ASSERT_EQ(h.Init(), ERR_OK);
    std::string expectClient;
    std::vector<std::string> expectServer;
    for (const Exchange& e : dialogue) {
      if (!e.command.empty()) {
        h.Client(e.command);
        expectServer.push_back(e.command);
      }
      switch (GetParam()) {
        case Feed::kWhole:
          h.Server(e.response);
          break;
        case Feed::kByteByByte:
          h.ServerByteByByte(e.response);
          break;
        case Feed::kInTwo:
          h.Server(std::string_view(e.response).substr(0, e.response.size() / 2));
          h.Server(std::string_view(e.response).substr(e.response.size() / 2));
          break;
      }
      expectClient += e.response;
      // Every response has reached the client before the next command.
      ASSERT_EQ(h.target->ClientStream(), expectClient) << "after " << e.command;
    }
    std::vector<std::string> toServer;
    for (const Delivery& d : h.target->ToServer()) {
      EXPECT_EQ(d.status, PS_PROCESSED);
      EXPECT_EQ(d.msgId, PS_PROCESSED);
      toServer.push_back(d.bytes);
    }
    EXPECT_EQ(toServer, expectServer);
    EXPECT_EQ(h.target->Checks().size(), MultiLineCount(dialogue));
  }

  ProcessorHarness h;
};

TEST_P(DialogueTest, TheClientGetsExactlyWhatTheServerSent) { Run(Dialogue()); }

TEST_P(DialogueTest, EmptyMailbox) {
  Run({
      {"", "+OK ready\r\n", false},
      {"USER bob\r\n", "+OK\r\n", false},
      {"PASS secret\r\n", "+OK logged in\r\n", false},
      {"STAT\r\n", "+OK 0 0\r\n", false},
      {"LIST\r\n", "+OK 0 messages\r\n.\r\n", false},
      {"UIDL\r\n", "+OK\r\n.\r\n", false},
      {"QUIT\r\n", "+OK bye\r\n", false},
  });
}

INSTANTIATE_TEST_SUITE_P(Feeds, DialogueTest,
                         ::testing::Values(Feed::kWhole, Feed::kByteByByte, Feed::kInTwo));

// Statuses and message ids, item by item.
TEST(Processor, StatusOfEachDelivery) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.Server("+OK ready\r\n");
  h.Client("NOOP\r\n");
  h.Server("-ERR nope\r\n");
  h.Client("NOOP\r\n");
  h.Server("+ok lower\r\n");
  h.Client("AUTH PLAIN\r\n");
  h.Server("+ \r\n");
  h.Client("*\r\n");
  h.Server("-ERR cancelled\r\n");
  h.Client("RETR 1\r\n");
  h.Server("+OK\r\nA\r\n.\r\n");
  h.Client("LIST\r\n");
  h.Server("+OK\r\n.\r\n");
  struct Expect {
    std::string bytes;
    uint32_t status;
  };
  const std::vector<Expect> expected = {
      {"+OK ready\r\n", PS_PROCESSING},
      {"-ERR nope\r\n", PS_PROCESSED},
      {"+ok lower\r\n", PS_PROCESSED},
      {"+ \r\n", PS_PROCESSED},
      {"-ERR cancelled\r\n", PS_PROCESSED},
      {"+OK\r\n", PS_PROCESSING},
      {"A\r\n.\r\n", PS_PROCESSED},
      {"+OK\r\n", PS_PROCESSING},
      {".\r\n", PS_PROCESSED},
  };
  const std::vector<Delivery> got = h.target->ToClient();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, expected[i].bytes) << i;
    EXPECT_EQ(got[i].status, expected[i].status) << i;
    EXPECT_EQ(got[i].msgId, expected[i].status) << i;
    EXPECT_EQ(got[i].clientProcessId, plugintest::kClientProcessId) << i;
  }
}

TEST(Processor, ClientChunksGoToTheServerAtOnce) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.Client("USER bob\r\n");
  const std::vector<Delivery> got = h.target->Deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].direction, SIDE_SERVER);
  EXPECT_EQ(got[0].status, PS_PROCESSED);
  EXPECT_EQ(got[0].msgId, PS_PROCESSED);
  EXPECT_EQ(got[0].bytes, "USER bob\r\n");
}

TEST(Processor, SideThreeIsServerData) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  EXPECT_EQ(h.processor->Process(3, Bytes("+OK\r\n"), 5), ERR_OK);
  EXPECT_EQ(h.target->ClientStream(), "+OK\r\n");
}

TEST(Processor, TheCheckSeesThePlainMessageAndItsProperties) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.Server("+OK ready\r\n");
  h.Client("RETR 1\r\n");
  h.Server("+OK\r\nFrom: a\r\nContent-Type: text/plain\r\n\r\n..x\r\n.\r\n");
  const std::vector<sessiontest::CheckRequest> checks = h.target->Checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].hasIo);
  EXPECT_TRUE(checks[0].paramsBasedOnRecord);
  EXPECT_EQ(checks[0].plain, "From: a\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n.x");
  EXPECT_EQ(checks[0].hostProperty, 0x6001u);
  EXPECT_EQ(checks[0].mailMessageOsPid, PID_MAIL_MESSAGE_OS);
  EXPECT_EQ(checks[0].messageIsIncoming, 1u);
  EXPECT_EQ(checks[0].mailerPid, plugintest::kClientProcessId);
  EXPECT_EQ(checks[0].pop3Answer, static_cast<uint32_t>(host::AnsweredCommand::kRetr));
  EXPECT_EQ(h.target->ClientStream(),
            "+OK ready\r\n+OK\r\nFrom: a\r\nMIME-Version: 1.0\r\nContent-Type: "
            "text/plain\r\n\r\n..x\r\n.\r\n");
}

// Every body sent for checking says which command it answers, also when
// pipelined answers are collected before any of them is checked.
TEST(Processor, EachCheckedBodySaysWhatItAnswers) {
  using host::AnsweredCommand;
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  h.Client("RETR 1\r\nTOP 1 0\r\nLIST\r\nUIDL\r\nCAPA\r\nAUTH\r\nLANG\r\n");
  h.Server(
      "+OK\r\nm\r\n.\r\n+OK\r\nh\r\n.\r\n+OK\r\n1 5\r\n.\r\n+OK\r\n1 a\r\n.\r\n"
      "+OK\r\nUSER\r\n.\r\n+OK\r\nPLAIN\r\n.\r\n+OK\r\nen English\r\n.\r\n");
  h.Client("XTND XLST\r\n");
  h.Server("+OK\r\nx\r\n.\r\n");
  const std::vector<sessiontest::CheckRequest> checks = h.target->Checks();
  std::vector<uint32_t> answers;
  for (const sessiontest::CheckRequest& c : checks) answers.push_back(c.pop3Answer);
  const std::vector<uint32_t> expected = {
      static_cast<uint32_t>(AnsweredCommand::kRetr),
      static_cast<uint32_t>(AnsweredCommand::kTop),
      static_cast<uint32_t>(AnsweredCommand::kList),
      static_cast<uint32_t>(AnsweredCommand::kUidl),
      static_cast<uint32_t>(AnsweredCommand::kCapa),
      static_cast<uint32_t>(AnsweredCommand::kOther),
      static_cast<uint32_t>(AnsweredCommand::kOther),
      static_cast<uint32_t>(AnsweredCommand::kOther),
  };
  EXPECT_EQ(answers, expected);
}

TEST(Processor, ARewrittenMessageIsWhatTheClientGets) {
  ProcessorHarness h;
  h.target->SetCheckMode(CheckMode::kRewrite, "Subject: removed\r\n\r\n.\r\ngone");
  ASSERT_EQ(h.Init(), ERR_OK);
  h.Server("+OK ready\r\n");
  h.Client("RETR 1\r\n");
  h.Server("+OK\r\nSubject: bad\r\n\r\nX5O!\r\n.\r\n");
  EXPECT_EQ(h.target->ClientStream(),
            "+OK ready\r\n+OK\r\nSubject: removed\r\n\r\n..\r\ngone\r\n.\r\n");
}

// A message whose first lines begin like status lines ("+OK", "-ERR", a
// continuation) is held and checked whole like any other: none of its lines
// reaches the client before the check, and the checker sees all of them.
TEST(Processor, BodyLinesThatLookLikeStatusLinesAreChecked) {
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"+OK", "+OK X5O!P\r\n+OK more\r\n.\r\n"},
      {"-ERR", "-ERR X5O!P\r\nrest\r\n.\r\n"},
      {"continuation", "+ X5O!P\r\n+\r\n.\r\n"},
      {"status line then a dot line", "+OK x\r\n..\r\n.\r\n"},
  };
  const std::string rewrite = "Subject: replaced\r\n\r\nchecked";
  for (const char* command :
       {"RETR 1\r\n", "TOP 1 5\r\n", "LIST\r\n", "UIDL\r\n", "CAPA\r\n", "XTND XLST\r\n"}) {
    for (const auto& [name, body] : bodies) {
      for (const bool byteByByte : {false, true}) {
        SCOPED_TRACE(std::string(command) + name + (byteByByte ? " byte by byte" : ""));
        ProcessorHarness h;
        h.target->SetCheckMode(CheckMode::kRewrite, rewrite);
        ASSERT_EQ(h.Init(), ERR_OK);
        h.LogIn();
        h.Client(command);
        const std::string response = "+OK message follows\r\n" + body;
        if (byteByByte) {
          h.ServerByteByByte(response);
        } else {
          h.Server(response);
        }
        const std::vector<sessiontest::CheckRequest> checks = h.target->Checks();
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].plain.substr(0, 6), body.substr(0, 6));
        EXPECT_EQ(FailedNoticesIn(h.target->Deliveries()), 0u);
        EXPECT_EQ(h.target->ClientStream(), std::string(sessiontest::kLogInResponses) +
                                                "+OK message follows\r\n" + rewrite + "\r\n.\r\n");
        // The dialogue goes on: the next "+OK" is a status line again.
        h.Client("STAT\r\n");
        h.Server("+OK 1 20\r\n");
        EXPECT_EQ(h.target->Checks().size(), 1u);
      }
    }
  }
}

// Pipelined runs: every answer reaches the client in order, each body
// checked before it goes, whatever the chunking.
TEST(Processor, PipelinedRunsAreAnsweredInOrder) {
  const struct {
    const char* name;
    const char* commands;
    const char* answers;
    const char* delivered;  // the checker replaces every body with "checked"
    size_t checks;
  } runs[] = {
      {"two in one write", "STAT\r\nRETR 1\r\n", "+OK 1 9\r\n+OK 9 octets\r\n+OK X5O!P\r\n.\r\n",
       "+OK 1 9\r\n+OK 9 octets\r\nchecked\r\n.\r\n", 1},
      {"two messages", "RETR 1\r\nRETR 2\r\n", "+OK\r\n-ERR X5O\r\n.\r\n+OK\r\n+ X5O\r\n.\r\n",
       "+OK\r\nchecked\r\n.\r\n+OK\r\nchecked\r\n.\r\n", 2},
      {"three", "LIST\r\nTOP 1 0\r\nNOOP\r\n", "+OK\r\n1 9\r\n.\r\n+OK\r\n.\r\n+OK\r\n",
       "+OK\r\nchecked\r\n.\r\n+OK\r\n.\r\n+OK\r\n", 1},
  };
  for (const auto& run : runs) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(run.name) + (byteByByte ? " byte by byte" : ""));
      ProcessorHarness h;
      h.target->SetCheckMode(CheckMode::kRewrite, "checked");
      ASSERT_EQ(h.Init(), ERR_OK);
      h.LogIn();
      h.Client(run.commands);
      if (byteByByte) {
        h.ServerByteByByte(run.answers);
      } else {
        h.Server(run.answers);
      }
      EXPECT_EQ(h.target->Checks().size(), run.checks);
      EXPECT_EQ(h.target->ClientStream(),
                std::string(sessiontest::kLogInResponses) + run.delivered);
      EXPECT_EQ(FailedNoticesIn(h.target->Deliveries()), 0u);
    }
  }
}

// Unsolicited server data, and data behind an unknown command's status line
// that cannot be told from the answers due behind it, end the session: none
// of it reaches the client, checked or not.
TEST(Processor, DataThatCannotBePlacedEndsTheSession) {
  const struct {
    const char* name;
    const char* commands;
    const char* server;
    const char* delivered;
  } cases[] = {
      {"after the greeting", "", "+OK X5O!P\r\n.\r\n", ""},
      {"behind the last answer", "NOOP\r\n", "+OK\r\n+OK X5O!P\r\n.\r\n", "+OK\r\n"},
      {"behind an unknown command, with more due", "XTND XLST\r\nSTAT\r\n",
       "+OK\r\n+OK X5O!P\r\n.\r\n", "+OK\r\n"},
      {"no status line where one is due", "STAT\r\n", "X5O!P\r\n.\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorHarness h;
    ASSERT_EQ(h.Init(), ERR_OK);
    h.LogIn();
    if (*c.commands != '\0') h.Client(c.commands);
    h.Server(c.server);
    h.Close();
    EXPECT_EQ(h.target->ClientStream(), std::string(sessiontest::kLogInResponses) + c.delivered);
    EXPECT_TRUE(h.target->Checks().empty());
    EXPECT_EQ(FailedNoticesIn(h.target->Deliveries()), 1u);
  }
}

// A RETR sent while an answer is arriving, and while a checked message
// waits for its keep-alive reply: nothing is lost, both messages are checked
// and delivered in order.
TEST(Processor, ARetrWhileAMessageIsPartlyCollected) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  std::string big = "Subject: one\r\n\r\n";
  while (big.size() < 100000) big += "a line of the first message, long enough to spill\r\n";
  h.Client("RETR 1\r\n");
  const std::string first = "+OK\r\n" + big + ".\r\n";
  h.Server(first.substr(0, 5000));
  h.Client("RETR 2\r\n");
  h.Server(first.substr(5000) + "+OK\r\nSubject: two\r\n\r\nB\r\n.\r\n");
  ASSERT_EQ(h.target->Checks().size(), 2u);
  EXPECT_EQ(h.target->ClientStream(), std::string(sessiontest::kLogInResponses) + first +
                                          "+OK\r\nSubject: two\r\n\r\nB\r\n.\r\n");
}

TEST(Processor, ARetrWhileACheckedMessageWaitsForItsKeepAliveReply) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  ASSERT_TRUE(h.HoldThroughAKeepAlive("RETR 1\r\n", "+OK\r\nA\r\n.\r\n"));
  h.Client("RETR 2\r\n");
  EXPECT_EQ(h.target->ClientStream(), std::string(sessiontest::kLogInResponses) + "+OK\r\n");
  // The NOOP's reply, then RETR 2's answer, in one chunk.
  h.Server("+OK\r\n+OK\r\n+OK B\r\n.\r\n");
  ASSERT_EQ(h.target->Checks().size(), 2u);
  EXPECT_EQ(h.target->Checks()[1].plain, "+OK B");
  EXPECT_EQ(h.target->ClientStream(),
            std::string(sessiontest::kLogInResponses) + "+OK\r\nA\r\n.\r\n+OK\r\n+OK B\r\n.\r\n");
  EXPECT_EQ(h.processor->PendingReplies(), 0);
}

TEST(Processor, AClientChunkWhileAMessageIsHeldGoesOutProcessing) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  ASSERT_TRUE(h.HoldThroughAKeepAlive("RETR 1\r\n", "+OK\r\nA\r\n.\r\n"));
  ASSERT_GT(h.processor->PendingReplies(), 0);  // the message is held
  h.Client("STAT\r\n");
  const std::vector<Delivery> toServer = h.target->ToServer();
  ASSERT_FALSE(toServer.empty());
  EXPECT_EQ(toServer.back().bytes, "STAT\r\n");
  EXPECT_EQ(toServer.back().status, PS_PROCESSING);
}

// Keep-alive during a slow check: NOOPs to the server, header lines to the
// client, the replies stripped across chunks, the message held until the
// last reply and then delivered.
TEST(Processor, SlowCheckKeepsBothEndsAliveAndHoldsTheMessage) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  h.Client("RETR 1\r\n");
  h.Server("+OK 20 octets\r\n");
  h.target->SetCheckMode(CheckMode::kSlow);
  std::thread server([&] { h.Server("Subject: s\r\n\r\nbody\r\n.\r\n"); });
  ASSERT_TRUE(h.target->WaitCheckBlocked());
  h.clock.Tick(2);
  ASSERT_TRUE(h.target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 2));
  ASSERT_TRUE(h.target->WaitLines(SIDE_CLIENT, kClientKeepAliveLine, 2));
  h.target->ReleaseCheck();
  server.join();

  ASSERT_EQ(h.processor->PendingReplies(), 2);
  const std::string before = h.target->ClientStream();
  EXPECT_EQ(before, std::string(sessiontest::kLogInResponses) + "+OK 20 octets\r\n");
  // The header lines stood between the status line and the message.
  const std::vector<Delivery> toClient = h.target->ToClient();
  EXPECT_EQ(toClient.back().bytes, kClientKeepAliveLine);
  EXPECT_EQ(h.target->CountLines(SIDE_CLIENT, kClientKeepAliveLine), 2u);

  // The first reply ("-ERR"), split across chunks: nothing reaches the
  // client.
  for (const char* piece : {"-E", "RR b", "usy\r", "\n"}) h.Server(piece);
  EXPECT_EQ(h.processor->PendingReplies(), 1);
  EXPECT_EQ(h.target->ClientStream(), before);
  // The last one, split.
  h.Server("+O");
  EXPECT_EQ(h.target->ClientStream(), before);
  h.Server("K\r\n");
  EXPECT_EQ(h.processor->PendingReplies(), 0);
  EXPECT_EQ(h.target->ClientStream(), before + "Subject: s\r\n\r\nbody\r\n.\r\n");
  const std::vector<Delivery> last = h.target->ToClient();
  EXPECT_EQ(last.back().status, PS_PROCESSED);
  // Nothing was injected after the message, and nothing runs any more.
  h.clock.Tick();
  EXPECT_EQ(h.target->CountLines(SIDE_CLIENT, kClientKeepAliveLine), 2u);
  EXPECT_FALSE(h.processor->Analyzer()->ClientKeepAliveRunning());
  // The dialogue goes on.
  h.Client("STAT\r\n");
  h.Server("+OK 1 20\r\n");
  EXPECT_EQ(h.target->ClientStream(), before + "Subject: s\r\n\r\nbody\r\n.\r\n+OK 1 20\r\n");
}

TEST(Processor, ServerDataBehindTheLastReplyIsDeliveredAfterTheMessage) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  ASSERT_TRUE(h.HoldThroughAKeepAlive("RETR 1\r\n", "+OK\r\nA\r\n.\r\n"));
  h.Client("STAT\r\n");
  h.Server(h.PendingReplyAnswers() + "+OK 1 3\r\n");
  EXPECT_EQ(h.target->ClientStream(),
            std::string(sessiontest::kLogInResponses) + "+OK\r\nA\r\n.\r\n+OK 1 3\r\n");
}

// The replies of NOOPs sent while a message was checked arrive behind the
// answers of commands the client had pipelined: they are stripped in that
// place, and the first line of the next answer is never taken for one.
TEST(Processor, KeepAliveRepliesComeInTheDialoguesOrder) {
  const std::string second = "+OK 2 octets\r\n+OK looks like a NOOP reply\r\n.\r\n";
  for (const bool oneChunk : {true, false}) {
    SCOPED_TRACE(oneChunk ? "in one chunk" : "byte by byte");
    ProcessorHarness h;
    ASSERT_EQ(h.Init(), ERR_OK);
    h.LogIn();
    h.Client("RETR 1\r\nRETR 2\r\n");
    h.target->SetCheckMode(CheckMode::kSlow);
    std::thread server([&] { h.Server("+OK 1 octets\r\nfirst\r\n.\r\n"); });
    ASSERT_TRUE(h.target->WaitCheckBlocked());
    h.clock.Tick();
    ASSERT_TRUE(h.target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 1));
    h.target->ReleaseCheck();
    server.join();
    h.target->SetCheckMode(CheckMode::kPass);
    // The message goes at once: RETR 2's answer is due before the reply.
    const std::string afterFirst =
        std::string(sessiontest::kLogInResponses) + "+OK 1 octets\r\nfirst\r\n.\r\n";
    EXPECT_EQ(h.target->ClientStream(), afterFirst);
    const std::string rest = second + "+OK\r\n";  // RETR 2's answer, then the NOOP's
    if (oneChunk) {
      h.Server(rest);
    } else {
      h.ServerByteByByte(rest);
    }
    EXPECT_EQ(h.processor->PendingReplies(), 0);
    EXPECT_EQ(h.target->ClientStream(), afterFirst + second);
    ASSERT_EQ(h.target->Checks().size(), 2u);
    EXPECT_EQ(h.target->Checks()[1].plain, "+OK looks like a NOOP reply");
  }
}

// What the server got, all deliveries in one stream.
std::string ServerStream(const ProcessorHarness& h) {
  std::string stream;
  for (const Delivery& d : h.target->ToServer()) stream += d.bytes;
  return stream;
}

// A client line split anywhere, its first part sent before a check that
// outlasts the keep-alive interval: the NOOP goes between whole lines, never
// inside one, and the rest of the line follows it.
TEST(Processor, AKeepAliveNeverLandsInsideAClientLine) {
  const std::string_view line = "RETR 2\r\n";
  for (size_t split = 0; split < line.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    ProcessorHarness h;
    ASSERT_EQ(h.Init(), ERR_OK);
    h.LogIn();
    h.Client("RETR 1\r\n");
    if (split != 0) h.Client(line.substr(0, split));
    h.Server("+OK 1\r\n");
    h.target->SetCheckMode(CheckMode::kSlow);
    std::thread server([&] { h.Server("first\r\n.\r\n"); });
    ASSERT_TRUE(h.target->WaitCheckBlocked());
    h.clock.Tick();
    ASSERT_TRUE(h.target->WaitLines(SIDE_SERVER, kServerKeepAliveLine, 1));
    h.target->ReleaseCheck();
    server.join();
    h.target->SetCheckMode(CheckMode::kPass);
    h.Client(line.substr(split));
    EXPECT_EQ(ServerStream(h), "USER bob\r\nPASS secret\r\nRETR 1\r\nNOOP\r\nRETR 2\r\n");
    // The NOOP's reply, then RETR 2's answer: both in their places.
    h.Server("+OK\r\n+OK 2\r\nsecond\r\n.\r\n");
    EXPECT_EQ(h.target->ClientStream(), std::string(sessiontest::kLogInResponses) +
                                            "+OK 1\r\nfirst\r\n.\r\n+OK 2\r\nsecond\r\n.\r\n");
    EXPECT_EQ(h.processor->PendingReplies(), 0);
  }
}

// Client bytes are held only while their line is open, and only so many:
// a longer line goes on as it is, and the check that runs while it is open
// at the server sends no NOOP.
TEST(Processor, ALongOpenLineGoesOnAndStopsTheKeepAlive) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  h.Client("RETR 1\r\nUSE");
  EXPECT_EQ(ServerStream(h), "USER bob\r\nPASS secret\r\nRETR 1\r\n");
  const std::string longTail(2000, 'x');
  h.Client(longTail);
  EXPECT_EQ(ServerStream(h), "USER bob\r\nPASS secret\r\nRETR 1\r\nUSE" + longTail);
  h.Server("+OK 1\r\n");
  h.target->SetCheckMode(CheckMode::kSlow);
  std::thread server([&] { h.Server("first\r\n.\r\n"); });
  ASSERT_TRUE(h.target->WaitCheckBlocked());
  EXPECT_FALSE(h.processor->ServerKeepAliveRunning());
  h.clock.Tick();
  h.target->ReleaseCheck();
  server.join();
  EXPECT_EQ(h.target->CountLines(SIDE_SERVER, kServerKeepAliveLine), 0u);
  EXPECT_EQ(h.target->ClientStream(),
            std::string(sessiontest::kLogInResponses) + "+OK 1\r\nfirst\r\n.\r\n");
}

// An unknown command pipelined behind a RETR: its "+OK" may have a body, so a
// NOOP reply behind it could be taken for that body. No NOOP goes behind it.
TEST(Processor, NoKeepAliveBehindAnAnswerOfUnknownShape) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  h.Client("RETR 1\r\nXTND XMIT\r\n");
  h.Server("+OK 1\r\n");
  h.target->SetCheckMode(CheckMode::kSlow);
  std::thread server([&] { h.Server("first\r\n.\r\n"); });
  ASSERT_TRUE(h.target->WaitCheckBlocked());
  EXPECT_FALSE(h.processor->ServerKeepAliveRunning());
  h.clock.Tick();
  h.target->ReleaseCheck();
  server.join();
  h.target->SetCheckMode(CheckMode::kPass);
  EXPECT_EQ(h.processor->PendingReplies(), 0);
  h.Server("+OK sent\r\n" + h.PendingReplyAnswers());
  h.Client("STAT\r\n");
  h.Server("+OK 1 5\r\n");
  EXPECT_EQ(h.processor->Analyzer()->ErrorState(), ERR_OK);
  EXPECT_EQ(h.target->ClientStream(), std::string(sessiontest::kLogInResponses) +
                                          "+OK 1\r\nfirst\r\n.\r\n+OK sent\r\n+OK 1 5\r\n");
  EXPECT_EQ(h.target->CountLines(SIDE_SERVER, kServerKeepAliveLine), 0u);
}

// An idle client never gets a header line after a status line that does
// not begin a message.
TEST(Processor, NoClientKeepAliveOutsideAMessage) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  for (const Exchange& e : Dialogue()) {
    if (!e.command.empty()) h.Client(e.command);
    h.Server(e.response);
    // An interval passes with the client idle: nothing goes to it.
    const size_t before = h.target->ToClient().size();
    h.clock.Tick();
    EXPECT_FALSE(h.processor->Analyzer()->ClientKeepAliveRunning()) << e.command;
    EXPECT_EQ(h.target->ToClient().size(), before) << e.command;
  }
  EXPECT_EQ(h.target->Checks().size(), MultiLineCount(Dialogue()));
}

// Calls for one session are serialised: a RETR detected while a check runs
// waits, so the item being checked is not touched under the check.
TEST(Processor, DetectWaitsForARunningCheck) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  h.Client("RETR 1\r\n");
  h.target->SetCheckMode(CheckMode::kSlow);
  std::thread server([&] { h.Server("+OK\r\nA\r\n.\r\n"); });
  ASSERT_TRUE(h.target->WaitCheckBlocked());
  std::atomic<bool> detected{false};
  std::thread client([&] {
    h.processor->Detect(SIDE_CLIENT, Bytes("RETR 2\r\n"), 8);
    detected = true;
  });
  // A Detect that does not wait would return at once.
  for (int i = 0; i < 2000 && !detected; ++i) std::this_thread::yield();
  EXPECT_FALSE(detected);
  h.target->ReleaseCheck();
  server.join();
  client.join();
  EXPECT_EQ(h.target->ClientStream(), "+OK ready\r\n+OK\r\n+OK logged in\r\n+OK\r\nA\r\n.\r\n");
}

TEST(Processor, ChunksFromTwoThreadsAreServedOneAtATime) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.Server("+OK ready\r\n");
  std::string noops;
  for (int i = 0; i < 400; ++i) noops += "NOOP\r\n";
  h.Client(noops);
  // Two threads deliver complete answers; each arrives whole and intact.
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) h.processor->Process(SIDE_SERVER, Bytes("+OK a\r\n"), 7);
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) h.processor->Process(SIDE_SERVER, Bytes("+OK b\r\n"), 7);
  });
  a.join();
  b.join();
  size_t lines = 0;
  for (const Delivery& d : h.target->ToClient()) {
    EXPECT_TRUE(d.bytes == "+OK a\r\n" || d.bytes == "+OK b\r\n" || d.bytes == "+OK ready\r\n")
        << d.bytes;
    ++lines;
  }
  EXPECT_EQ(lines, 401u);
}

// Destruction.

TEST(Processor, CloseDeliversAnUnfinishedStatusLine) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.Server("+OK 2 mess");
  EXPECT_TRUE(h.target->Deliveries().empty());
  h.Close();
  const std::vector<Delivery> got = h.target->Deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, "+OK 2 mess");
  EXPECT_EQ(got[0].status, PS_PROCESSED);
  EXPECT_EQ(got[0].msgId, PS_PROCESSED);
}

// Nothing of a body goes out unchecked at close: neither a part of one, nor
// an unfinished first line of one that begins like a status line, nor data
// that answers nothing.
TEST(Processor, CloseNeverDeliversAnUncheckedBody) {
  const struct {
    const char* name;
    const char* command;
    const char* server;
    const char* delivered;
  } cases[] = {
      {"half a body", "RETR 1\r\n", "+OK\r\nSubject: x\r\n\r\nhalf of a bo", "+OK\r\n"},
      {"an unfinished first line", "RETR 1\r\n", "+OK\r\n+OK X5O!P", "+OK\r\n"},
      {"a listing's line", "LIST\r\n", "+OK\r\n-ERR 1", "+OK\r\n"},
      {"an unknown command's body", "XLST\r\n", "+OK\r\n+OK X5O!P", "+OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorHarness h;
    ASSERT_EQ(h.Init(), ERR_OK);
    h.LogIn();
    h.Client(c.command);
    h.Server(c.server);
    h.Close();
    EXPECT_EQ(h.target->ClientStream(), std::string(sessiontest::kLogInResponses) + c.delivered);
    EXPECT_TRUE(h.target->Checks().empty());
  }
}

TEST(Processor, CloseDeliversACheckedMessageStillWaitingForReplies) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  ASSERT_TRUE(h.HoldThroughAKeepAlive("RETR 1\r\n", "+OK\r\nA\r\n.\r\n"));
  EXPECT_EQ(h.target->ClientStream(), std::string(sessiontest::kLogInResponses) + "+OK\r\n");
  h.Close();
  EXPECT_EQ(h.target->ClientStream(),
            std::string(sessiontest::kLogInResponses) + "+OK\r\nA\r\n.\r\n");
}

// Init.

TEST(Processor, InitWithoutParamsIsABadParameter) {
  CPOP3SessionProcessor processor;
  EXPECT_EQ(processor.Init(nullptr), ERR_BAD_PARAMETER);
  EXPECT_EQ(processor.Stop(), ERR_OK);
}

TEST(Processor, InitFailsWhenTheCollectorCannotBeMade) {
  ProcessorHarness h;
  h.host.Faults().FailNth(HostOp::kCreateObject, 1, ERR_NO_MEMORY);
  EXPECT_EQ(h.Init(), ERR_NOT_AVAILABLE);
  h.host.Faults().Clear();
  h.Close();  // destroyed at once, nothing sent
  EXPECT_TRUE(h.target->Deliveries().empty());
}

// Failure paths: every one ends in a PS_FAILED notice (direction client, no
// data, id PS_PROCESSED), and nothing unchecked reaches the client.

bool IsFailedNotice(const Delivery& d) {
  return d.msgId == PS_PROCESSED && d.status == PS_FAILED && d.direction == SIDE_CLIENT &&
         !d.hasData;
}

size_t FailedNotices(const ProcessorHarness& h) {
  size_t n = 0;
  for (const Delivery& d : h.target->Deliveries()) n += IsFailedNotice(d) ? 1 : 0;
  return n;
}

TEST(ProcessorFaults, ACollectorWriteFailureEndsTheSessionForGood) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.host.Faults().FailNth(HostOp::kWriteAt, 1, ERR_NO_MEMORY);
  EXPECT_EQ(h.processor->Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), ERR_OK);
  EXPECT_EQ(FailedNotices(h), 1u);
  EXPECT_EQ(h.processor->Process(SIDE_SERVER, Bytes("+OK\r\n"), 5), ERR_OK);
  EXPECT_EQ(FailedNotices(h), 2u);
  EXPECT_EQ(h.target->ClientStream(), "");
}

TEST(ProcessorFaults, AStatusItemThatCannotBeMade) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.host.Faults().FailNth(HostOp::kCreateObject, 1, ERR_NO_MEMORY);
  h.Server("+OK\r\n");
  EXPECT_EQ(FailedNotices(h), 1u);
  EXPECT_EQ(h.target->ClientStream(), "");
}

// A read that fails anywhere around a "+OK" line (its copy, the look at
// its first bytes) never sends it under the status of a "-ERR", which the
// host would take for the answer's end: the line goes as a "+OK", or the
// session ends with the notice before it. (The fourth read is the test
// target's own, of the line delivered.)
TEST(ProcessorFaults, AStatusLineWhoseKindCannotBeReadEndsTheSession) {
  for (uint32_t nth = 1; nth <= 3; ++nth) {
    ProcessorHarness h;
    ASSERT_EQ(h.Init(), ERR_OK);
    h.host.Faults().FailNth(HostOp::kReadAt, nth, ERR_NO_MEMORY);
    h.Server("+OK ready\r\n");
    h.host.Faults().Clear();
    bool delivered = false;
    for (const Delivery& d : h.target->Deliveries()) {
      if (d.hasData && d.direction == SIDE_CLIENT) {
        delivered = true;
        EXPECT_EQ(d.status, PS_PROCESSING) << "read " << nth << " failing: " << d.bytes;
      }
    }
    EXPECT_TRUE(delivered != (FailedNotices(h) == 1)) << "read " << nth << " failing";
  }
}

// Retrieves message 1 after the log-in; `body` is its answer after "+OK".
void Retrieve(ProcessorHarness& h, std::string_view body) {
  h.LogIn();
  h.Client("RETR 1\r\n");
  h.Server("+OK\r\n");
  h.Server(body);
}

const std::string kAfterStatus = std::string(sessiontest::kLogInResponses) + "+OK\r\n";

TEST(ProcessorFaults, AMessageItemWithoutItsOwnIoIsNotDelivered) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  // A listing: a message's "+OK" would start the client keep-alive, whose
  // thread makes an IO of its own that the planned failure could hit.
  h.Client("LIST\r\n");
  h.Server("+OK\r\n");
  // The own IO of a message with a dot-stuffed line (any other is checked
  // where it was collected).
  h.host.Faults().FailNth(HostOp::kCreateObject, 1, ERR_NO_MEMORY);
  h.Server("x\r\n..secret\r\n.\r\n");
  EXPECT_EQ(FailedNotices(h), 1u);
  EXPECT_TRUE(h.target->Checks().empty());
  EXPECT_EQ(h.target->ClientStream(), kAfterStatus);
  // The notice ended the session: nothing more goes either way.
  const size_t toServer = h.target->ToServer().size();
  h.Client("STAT\r\n");
  h.Server("+OK 1 2\r\n");
  EXPECT_EQ(h.target->ClientStream(), kAfterStatus);
  EXPECT_EQ(h.target->ToServer().size(), toServer);
}

// A check that cannot be made, with the next answer already collected: the
// client got RETR 1's "+OK", so anything delivered after the notice would be
// read as message 1.
TEST(ProcessorFaults, NothingFollowsTheNoticeOfAFailedCheck) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  h.target->SetCheckMode(CheckMode::kFail, {}, ERR_NOT_AVAILABLE);
  // Only the first check fails.
  h.target->SetCheckHook([&] { h.target->SetCheckMode(CheckMode::kPass); });
  h.Client("RETR 1\r\nRETR 2\r\n");
  h.Server("+OK 1\r\nfirst\r\n.\r\n+OK 2\r\nsecond\r\n.\r\n");
  EXPECT_EQ(h.target->Checks().size(), 1u);
  ASSERT_FALSE(h.target->ToClient().empty());
  EXPECT_TRUE(IsFailedNotice(h.target->ToClient().back()));
  EXPECT_EQ(FailedNotices(h), 1u);
  EXPECT_EQ(h.target->ClientStream(), std::string(sessiontest::kLogInResponses) + "+OK 1\r\n");
  // What the client sends on never reaches the server: message 1 stays.
  const size_t toServer = h.target->ToServer().size();
  h.Client("DELE 1\r\nQUIT\r\n");
  EXPECT_EQ(h.target->ToServer().size(), toServer);
  EXPECT_TRUE(IsFailedNotice(h.target->ToClient().back()));
}

TEST(ProcessorFaults, AFailedCheckRequestIsNotDelivered) {
  ProcessorHarness h;
  h.target->SetCheckMode(CheckMode::kFail, {}, ERR_NOT_AVAILABLE);
  ASSERT_EQ(h.Init(), ERR_OK);
  Retrieve(h, "secret\r\n.\r\n");
  EXPECT_EQ(h.target->Checks().size(), 1u);
  EXPECT_EQ(FailedNotices(h), 1u);
  EXPECT_EQ(h.target->ClientStream(), kAfterStatus);
}

TEST(ProcessorFaults, AFailedReEncodingIsNotDelivered) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  // Every write after the check fails: the wire form cannot be made.
  h.target->SetCheckHook(
      [&] { h.host.Faults().FailNth(HostOp::kWriteAt, 1, ERR_NO_MEMORY, /*sticky=*/true); });
  Retrieve(h, "secret\r\n.\r\n");
  h.host.Faults().Clear();
  EXPECT_EQ(FailedNotices(h), 1u);
  EXPECT_EQ(h.target->ClientStream(), kAfterStatus);
}

TEST(ProcessorFaults, AClientChunkThatCannotBePassedOn) {
  for (const HostOp op : {HostOp::kCreateObject, HostOp::kWriteAt}) {
    ProcessorHarness h;
    ASSERT_EQ(h.Init(), ERR_OK);
    h.host.Faults().FailNth(op, 1, ERR_NO_MEMORY);
    h.Client("STAT\r\n");
    EXPECT_TRUE(h.target->ToServer().empty());
    EXPECT_EQ(FailedNotices(h), 1u);
  }
}

// A delivery the traffic monitor did not take leaves a hole in the client's
// stream: the session is given up, and nothing behind the hole follows it,
// neither in the same content loop nor when the processor goes.
TEST(ProcessorFaults, AFailedDeliveryEndsTheDeliveries) {
  const struct {
    const char* name;
    uint32_t failingSend;  // sends of this chunk: status line, check, message, status line
    const char* delivered;
    size_t checks;
  } cases[] = {
      {"the status line", 1, "", 0},
      {"the message", 3, "+OK\r\n", 1},
      {"the status line behind the message", 4, "+OK\r\nA\r\n.\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorHarness h;
    ASSERT_EQ(h.Init(), ERR_OK);
    h.LogIn();
    h.Client("RETR 1\r\nSTAT\r\n");
    h.host.Faults().FailNth(HostOp::kSendMessage, c.failingSend, ERR_NOT_AVAILABLE);
    h.Server("+OK\r\nA\r\n.\r\n+OK 2\r\n");
    h.Close();
    EXPECT_EQ(h.target->ClientStream(), std::string(sessiontest::kLogInResponses) + c.delivered);
    EXPECT_EQ(h.target->Checks().size(), c.checks);
    EXPECT_EQ(FailedNotices(h), 1u);
  }
}

// A status line whose item has no IO is a hole like any other: the notice
// goes out and nothing behind it follows.
TEST(ProcessorFaults, AStatusLineWithoutIoEndsTheDeliveries) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.Server("+OK ready\r\n");
  h.Client("STAT\r\nNOOP\r\n");
  // The status item's own IO (it copies the line into it).
  h.host.Faults().FailNth(HostOp::kCreateObject, 1, ERR_NO_MEMORY);
  h.Server("+OK 1 2\r\n+OK\r\n");
  h.Close();
  EXPECT_EQ(h.target->ClientStream(), "+OK ready\r\n");
  EXPECT_EQ(FailedNotices(h), 1u);
}

// The analyzer fails in the content loop, after the message went out: the
// client is told at once, not when the server next sends something.
TEST(ProcessorFaults, AnAnalyzerThatFailsInTheContentLoopEndsTheSession) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  h.Client("RETR 1\r\n");
  h.Server("+OK\r\n");
  // The message is checked where it was collected: the first size change
  // after the check empties the collector when the message is released.
  h.target->SetCheckHook([&] { h.host.Faults().FailNth(HostOp::kSetSize, 1, ERR_NO_MEMORY); });
  h.Server("A\r\n.\r\n");
  h.host.Faults().Clear();
  EXPECT_EQ(h.target->ClientStream(), kAfterStatus + "A\r\n.\r\n");
  EXPECT_EQ(h.processor->Analyzer()->ErrorState(), ERR_NO_MEMORY);
  EXPECT_EQ(FailedNotices(h), 1u);
}

TEST(ProcessorFaults, AClientChunkTheMonitorDidNotTakeEndsTheSession) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.host.Faults().FailNth(HostOp::kSendMessage, 1, ERR_NOT_AVAILABLE);
  h.Client("STAT\r\n");
  EXPECT_TRUE(h.target->ToServer().empty());
  EXPECT_EQ(FailedNotices(h), 1u);
}

TEST(ProcessorFaults, AFailedHostSendOfTheCheckIsNotDelivered) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.LogIn();
  h.Client("RETR 1\r\n");
  h.Server("+OK\r\n");
  // The sends from here: none for a body until the check request.
  h.host.Faults().FailNth(HostOp::kSendMessage, 1, ERR_NO_MEMORY);
  h.Server("secret\r\n.\r\n");
  EXPECT_TRUE(h.target->Checks().empty());
  EXPECT_EQ(FailedNotices(h), 1u);
  EXPECT_EQ(h.target->ClientStream(), kAfterStatus);
}

}  // namespace

namespace {

bool Traced(sessiontest::ProcessorHarness& h, const std::string& text) {
  for (const framework::TraceLine& line : h.host.Trace().Lines()) {
    if (line.text == text && line.level == 500 && line.object == nullptr) return true;
  }
  return false;
}

TEST(Processor, TraceLines) {
  ProcessorHarness h;
  ASSERT_EQ(h.Init(), ERR_OK);
  h.Server("+OK ready\r\n");
  h.Client("STAT\r\n");
  EXPECT_TRUE(Traced(h, "pop3\tData is come for processing from client"));
  h.Server("+OK 1 1\r\n");
  ASSERT_TRUE(h.HoldThroughAKeepAlive("RETR 1\r\n", "+OK\r\nA\r\n.\r\n"));
  EXPECT_TRUE(Traced(h, "pop3\tNoop server is waiting for response"));
  EXPECT_FALSE(Traced(h, "pop3\tSend object to session, status = 0x850eac8c"));
  h.Server(h.PendingReplyAnswers());
  EXPECT_TRUE(Traced(h, "pop3\tSend object to session, status = 0x850eac8c"));
}

}  // namespace
