// The traffic monitor's dedicated mode: every session belongs to the
// handler that examined its first chunk, and a session nobody examined
// ends with "-ERR" before anything of it is relayed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "checker/antivirus_test_string.h"
#include "fake_handler.h"
#include "framework/host.h"
#include "monitor/traffic_monitor.h"
#include "plugin_harness.h"
#include "pop3_script.h"
#include "recording_sink.h"
#include "tests/content/transform_model.h"

namespace monitor_test {
namespace {

using monitor::MonitorSession;
using monitor::TrafficMonitor;

constexpr char kUnclaimedReply[] = "-ERR pop3guard cannot check this session\r\n";

void Feed(MonitorSession& session, int32_t side, const std::string& bytes, bool* alive) {
  *alive = session.Feed(side, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

monitor::MonitorOptions Mode(bool relayUnclaimed) {
  monitor::MonitorOptions options;
  options.relayUnclaimed = relayUnclaimed;
  return options;
}

TEST(DedicatedModeTest, AnExaminingHandlerClaimsAtOnceWhateverItsVerdict) {
  struct Case {
    const char* name;
    bool relayUnclaimed;
    bool claim;  // the handler's verdict
    const char* clientGets;
    const char* serverGets;
    bool claimed;
  };
  const Case cases[] = {
      {"dedicated, verdict POP3", false, true, "<+OK ready\r\n><+OK\r\n>", "<USER a\r\n>", true},
      {"dedicated, no verdict yet", false, false, "<+OK ready\r\n><+OK\r\n>", "<USER a\r\n>", true},
      {"relaying, verdict POP3", true, true, "<+OK ready\r\n><+OK\r\n>", "<USER a\r\n>", true},
      {"relaying, no verdict yet", true, false, "+OK ready\r\n+OK\r\n", "USER a\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    framework::Host host;
    TrafficMonitor monitor(host, {}, Mode(c.relayUnclaimed));
    FakeHandler::Config config;
    config.claim = c.claim;
    FakeHandler handler(host, config);
    auto client = std::make_shared<RecordingSink>();
    auto server = std::make_shared<RecordingSink>();
    auto session = monitor.OpenSession(client, server, 0);
    ASSERT_NE(session, nullptr);
    bool alive = false;
    Feed(*session, SIDE_SERVER, "+OK ready\r\n", &alive);
    EXPECT_TRUE(alive);
    Feed(*session, SIDE_CLIENT, "USER a\r\n", &alive);
    EXPECT_TRUE(alive);
    Feed(*session, SIDE_SERVER, "+OK\r\n", &alive);
    EXPECT_TRUE(alive);
    EXPECT_EQ(client->Bytes(), c.clientGets);
    EXPECT_EQ(server->Bytes(), c.serverGets);
    EXPECT_EQ(session->Claimer(), c.claimed ? handler.Object() : nullptr);
    session->Close("test over");
  }
}

TEST(DedicatedModeTest, ASessionNobodyExaminedEndsWithErrAndRelaysNothing) {
  const struct {
    const char* name;
    int32_t side;
    const char* bytes;
  } cases[] = {
      {"greeting first", SIDE_SERVER, "+OK ready\r\n"},
      {"client first", SIDE_CLIENT, "USER a\r\nPASS b\r\n"},
      {"a body without a status line", SIDE_SERVER, "Subject: x\r\n\r\nbody\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    framework::Host host;
    std::vector<std::string> log;
    TrafficMonitor monitor(
        host, [&log](const std::string& line) { log.push_back(line); }, Mode(false));
    auto client = std::make_shared<RecordingSink>();
    auto server = std::make_shared<RecordingSink>();
    auto session = monitor.OpenSession(client, server, 0);
    ASSERT_NE(session, nullptr);
    bool alive = true;
    Feed(*session, c.side, c.bytes, &alive);
    EXPECT_FALSE(alive);
    EXPECT_TRUE(session->Ended());
    EXPECT_EQ(client->Bytes(), kUnclaimedReply);
    EXPECT_EQ(server->Bytes(), "");
    EXPECT_TRUE(client->Closed());
    EXPECT_TRUE(server->Closed());
    EXPECT_EQ(session->EndReason(), "no protocol handler took the session");
    // Later chunks are dropped.
    Feed(*session, SIDE_SERVER, "+OK more\r\n", &alive);
    EXPECT_FALSE(alive);
    EXPECT_EQ(client->Bytes(), kUnclaimedReply);
    EXPECT_EQ(monitor.OpenSessionCount(), 0u);
  }
}

// Dialogues whose start the plug-in's detection does not confirm at once:
// in the dedicated mode the plug-in holds them all the same, so a RETR
// body is checked and the test string never reaches the client. A server
// that answers a command with a continuation, or sends data nothing asked
// for, has its session ended by the plug-in: none of those bytes reaches
// the client, and neither does anything behind them.
TEST(DedicatedModeTest, UnconfirmedDialoguesAreCheckedByThePlugin) {
  const std::string infected = InfectedMessage();
  const std::string honest = DottedMessage();
  const std::string infectedStatus = "+OK " + std::to_string(infected.size()) + " octets\r\n";
  const std::string honestStatus = "+OK " + std::to_string(honest.size()) + " octets\r\n";
  struct Case {
    const char* name;
    std::vector<Step> start;  // up to the logged-in state
    bool ended = false;       // the plug-in ends the session there
  };
  const std::vector<Case> cases = {
      {"USER and PASS in one write",
       {{S, "+OK ready\r\n"}, {C, "USER bob\r\nPASS secret\r\n"}, {S, "+OK\r\n+OK logged in\r\n"}}},
      {"a '+ ' answer",
       {{S, "+OK ready\r\n"},
        {C, "USER bob\r\n"},
        {S, "+ go on\r\n"},
        {C, "PASS secret\r\n"},
        {S, "+ fine\r\n"}},
       true},
      {"CAPA before login",
       {{S, "+OK ready\r\n"},
        {C, "CAPA\r\n"},
        {S, "+OK\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n"},
        {C, "USER bob\r\n"},
        {S, "+OK\r\n"},
        {C, "PASS secret\r\n"},
        {S, "+OK\r\n"}}},
      {"data right after the greeting",
       {{S, "+OK ready\r\nX-Extra: data\r\n"},
        {C, "USER bob\r\n"},
        {S, "+OK\r\n"},
        {C, "PASS secret\r\n"},
        {S, "+OK\r\n"}},
       true},
      {"no login at all", {{S, "+OK ready\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginHarness harness;  // the built-in test-string check
    ASSERT_EQ(harness.Error(), "");
    ScriptedSession session(harness.Monitor());
    ASSERT_TRUE(session.Opened());
    std::vector<Step> steps = c.start;
    steps.push_back({C, "RETR 1\r\n"});
    steps.push_back({S, infectedStatus + contenttest::ModelMessageWire(infected)});
    steps.push_back({C, "RETR 2\r\n"});
    steps.push_back({S, honestStatus + contenttest::ModelMessageWire(honest)});
    steps.push_back({C, "QUIT\r\n"});
    steps.push_back({S, "+OK bye\r\n"});
    session.Play(steps);
    session.Close();
    const std::string received = session.ClientReceived();
    EXPECT_EQ(received.find(checker::AntivirusTestString()), std::string::npos);
    EXPECT_EQ(session.Session().Claimer(), harness.Task());
    if (c.ended) {
      EXPECT_EQ(received, "+OK ready\r\n");
      EXPECT_TRUE(session.Session().Ended());
      continue;
    }
    // The infected message was replaced; the honest one arrives whole, in
    // wire form, and the dialogue goes on to its end.
    EXPECT_NE(received.find(infectedStatus), std::string::npos);
    EXPECT_NE(received.find(honestStatus + contenttest::ModelMessageWire(honest) + "+OK bye\r\n"),
              std::string::npos)
        << "the honest message did not arrive intact";
  }
}

}  // namespace
}  // namespace monitor_test
