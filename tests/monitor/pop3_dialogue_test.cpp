// Whole POP3 dialogues through the traffic monitor and the real plug-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checker/antivirus_test_string.h"
#include "fake_handler.h"
#include "plugin_harness.h"
#include "pop3_script.h"
#include "tests/content/transform_model.h"

namespace monitor_test {
namespace {

PluginHarness::Options PassingChecker() {
  PluginHarness::Options options;
  options.checker.passAll = true;
  return options;
}

class Pop3DialogueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(harness_->Error(), ""); }
  void Use(PluginHarness::Options options) {
    // One plug-in instance at a time: the library's root is process-wide.
    harness_.reset();
    harness_ = std::make_unique<PluginHarness>(std::move(options));
    ASSERT_EQ(harness_->Error(), "");
  }

  std::unique_ptr<PluginHarness> harness_ = std::make_unique<PluginHarness>(PassingChecker());
};

TEST_F(Pop3DialogueTest, ClientReceivesExactlyTheServersBytes) {
  const struct {
    const char* name;
    Cut cut;
  } cases[] = {
      {"whole replies", Cut::kWhole},
      {"status line apart", Cut::kStatusApart},
      {"line by line", Cut::kLines},
      {"byte by byte", Cut::kBytes},
      {"terminator cut in three", Cut::kAroundTerminator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Step> steps = Dialogue(DottedMessage(), c.cut);
    ScriptedSession session(harness_->Monitor(), 777);
    ASSERT_TRUE(session.Opened());
    ASSERT_TRUE(session.Play(steps));
    EXPECT_EQ(session.ClientReceived(), ServerBytes(steps));
    EXPECT_EQ(session.ServerReceived(), ClientBytes(steps));
    EXPECT_EQ(session.Session().Claimer(), harness_->Task());
  }
  // The LIST answer and the message went through the checker, with the
  // client's process id.
  const std::vector<checker::CheckDecision> decisions = harness_->Decisions();
  ASSERT_FALSE(decisions.empty());
  for (const checker::CheckDecision& decision : decisions) {
    EXPECT_EQ(decision.mailerPid, 777u);
    EXPECT_FALSE(decision.replaced);
  }
}

TEST_F(Pop3DialogueTest, MessageIsHeldUntilItIsComplete) {
  const std::string message = DottedMessage();
  const std::string status = "+OK " + std::to_string(message.size()) + " octets\r\n";
  const std::string wire = contenttest::ModelMessageWire(message);
  ScriptedSession session(harness_->Monitor());
  ASSERT_TRUE(session.Play({{S, "+OK ready\r\n"},
                            {C, "USER bob\r\n"},
                            {S, "+OK\r\n"},
                            {C, "PASS x\r\n"},
                            {S, "+OK\r\n"},
                            {C, "RETR 1\r\n"}}));
  const std::string before = session.ClientReceived();
  ASSERT_TRUE(session.Server(status + wire.substr(0, wire.size() - 5)));
  // The status line is out; the body is held back.
  EXPECT_EQ(session.ClientReceived(), before + status);
  ASSERT_TRUE(session.Server(wire.substr(wire.size() - 5)));
  EXPECT_EQ(session.ClientReceived(), before + status + wire);
}

TEST_F(Pop3DialogueTest, ReplacingCheckerSendsANoticeInWireForm) {
  Use(PluginHarness::Options{});  // the built-in test-string check
  const std::vector<Step> steps = Dialogue(InfectedMessage(), Cut::kLines);
  ScriptedSession session(harness_->Monitor());
  ASSERT_TRUE(session.Play(steps));
  EXPECT_EQ(session.ServerReceived(), ClientBytes(steps));

  const std::string received = session.ClientReceived();
  EXPECT_EQ(received.find(checker::AntivirusTestString()), std::string::npos);
  const std::string status = "+OK " + std::to_string(InfectedMessage().size()) + " octets\r\n";
  const size_t body = received.find(status);
  ASSERT_NE(body, std::string::npos);
  const size_t end = received.find("\r\n.\r\n", body);
  ASSERT_NE(end, std::string::npos);
  const std::string notice = received.substr(body + status.size(), end + 5 - body - status.size());
  EXPECT_NE(notice.find("Subject: test file"), std::string::npos);
  EXPECT_NE(notice.find("Message-ID: <eicar@example.org>"), std::string::npos);
  // Whatever follows the notice is the rest of the dialogue, unchanged.
  EXPECT_EQ(received.substr(end + 5), "+OK bye\r\n");

  bool replaced = false;
  for (const checker::CheckDecision& decision : harness_->Decisions()) {
    replaced =
        replaced || (decision.replaced && decision.verdict == checker::CheckVerdict::kInfected);
  }
  EXPECT_TRUE(replaced);
}

TEST_F(Pop3DialogueTest, SessionsCreatedWhilePausedGetNoProcessor) {
  PluginHarness::Options relaying;
  relaying.monitor.relayUnclaimed = true;  // the interception mode
  Use(relaying);
  ASSERT_EQ(harness_->SetTaskState(TASK_REQUEST_PAUSE), ERR_OK);
  const size_t created = harness_->TaskTraces().size();
  const std::vector<Step> steps = Dialogue(InfectedMessage(), Cut::kWhole);
  {
    ScriptedSession session(harness_->Monitor());
    ASSERT_TRUE(session.Play(steps));
    // Nobody claimed the session: the monitor relayed it as it was.
    EXPECT_EQ(session.Session().Claimer(), nullptr);
    EXPECT_EQ(session.ClientReceived(), ServerBytes(steps));
    EXPECT_TRUE(harness_->Decisions().empty());
  }
  EXPECT_EQ(harness_->CountTraces("pop3\tSession created (session count is 1)"), 0u);
  EXPECT_EQ(harness_->CountTraces("pop3\tSession stopped (no processor)"), 1u);
  EXPECT_GT(harness_->TaskTraces().size(), created);

  // Running again, new sessions are served.
  ASSERT_EQ(harness_->SetTaskState(TASK_REQUEST_RUN), ERR_OK);
  ScriptedSession served(harness_->Monitor());
  ASSERT_TRUE(served.Play(steps));
  EXPECT_EQ(served.Session().Claimer(), harness_->Task());
  EXPECT_EQ(served.ClientReceived().find(checker::AntivirusTestString()), std::string::npos);
}

TEST_F(Pop3DialogueTest, SessionClaimedByAnotherTaskIsLeftAlone) {
  // Registered after the task, the other handler has the last word on the
  // claimer and takes every chunk itself.
  FakeHandler other(harness_->GetHost(), {});
  const std::vector<Step> steps = Dialogue(DottedMessage(), Cut::kWhole);
  ScriptedSession session(harness_->Monitor());
  ASSERT_TRUE(session.Play(steps));
  EXPECT_EQ(session.Session().Claimer(), other.Object());
  // Only the other handler's marked copies arrive; the plug-in sent nothing.
  std::string expected;
  for (const Step& step : steps) {
    if (step.side == S) {
      expected += "<" + step.bytes + ">";
    }
  }
  EXPECT_EQ(session.ClientReceived(), expected);
  EXPECT_TRUE(harness_->Decisions().empty());

  // A pseudo stop for the other handler's sessions does not touch the task.
  ASSERT_EQ(host::SendMessage(other.Object(), MSGCLS_TRAFFIC_PROTOCOLLER, MSG_PSEUDO_STOP_ALL,
                              nullptr, nullptr, MSG_BUFFER_NONE),
            1);
  ASSERT_TRUE(harness_->Monitor().WaitStopWorkDone(1, std::chrono::seconds(30)));
  EXPECT_TRUE(session.Session().Ended());
  EXPECT_EQ(harness_->CountTraces("pop3\tSession pseudo stopped (no processor)"), 0u);
  EXPECT_EQ(harness_->CountTraces("pop3\tSession pseudo stopped (session count is 0)"), 0u);
  // The close that followed released the task's processor.
  EXPECT_EQ(harness_->CountTraces("pop3\tSession stopped (session count is 0)"), 1u);
}

TEST_F(Pop3DialogueTest, ClosingMidResponseEndsTheSessionCleanly) {
  ScriptedSession session(harness_->Monitor());
  ASSERT_TRUE(session.Play({{S, "+OK ready\r\n"},
                            {C, "USER bob\r\n"},
                            {S, "+OK\r\n"},
                            {C, "PASS x\r\n"},
                            {S, "+OK\r\n"},
                            {C, "RETR 1\r\n"},
                            {S, "+OK 100 octets\r\nFrom: a\r\n"}}));
  // The incomplete body is held back.
  EXPECT_EQ(session.ClientReceived().find("From: a"), std::string::npos);
  session.Close();
  EXPECT_TRUE(session.ClientSink().Closed());
  EXPECT_EQ(harness_->CountTraces("pop3\tSession stopped (session count is 0)"), 1u);
}

}  // namespace
}  // namespace monitor_test
