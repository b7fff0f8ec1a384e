// Many sessions at once on several threads, through the real plug-in: each
// dialogue must come out exactly as in a session of its own. Run under
// ThreadSanitizer in the tsan build.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plugin_harness.h"
#include "pop3_script.h"

namespace monitor_test {
namespace {

TEST(ConcurrencyTest, ManySessionsOnSeveralThreads) {
  constexpr int kThreads = 8;
  constexpr int kSessionsPerThread = 6;
  PluginHarness harness;  // the built-in test-string check
  ASSERT_EQ(harness.Error(), "");

  const std::vector<Step> clean = Dialogue(DottedMessage(), Cut::kLines);
  const std::vector<Step> infected = Dialogue(InfectedMessage(), Cut::kStatusApart);
  std::atomic<int> exact{0};
  std::atomic<int> cleaned{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The sessions of one thread are interleaved chunk by chunk.
      std::vector<std::unique_ptr<ScriptedSession>> sessions;
      for (int i = 0; i < kSessionsPerThread; ++i) {
        sessions.push_back(std::make_unique<ScriptedSession>(harness.Monitor(), 1000 + t));
      }
      for (size_t step = 0; step < clean.size() || step < infected.size(); ++step) {
        for (int i = 0; i < kSessionsPerThread; ++i) {
          const std::vector<Step>& script = (i % 2 == 0) ? clean : infected;
          if (step < script.size()) {
            const Step& s = script[step];
            s.side == SIDE_CLIENT ? sessions[i]->Client(s.bytes) : sessions[i]->Server(s.bytes);
          }
        }
      }
      for (int i = 0; i < kSessionsPerThread; ++i) {
        const std::string received = sessions[i]->ClientReceived();
        if (i % 2 == 0) {
          exact += received == ServerBytes(clean) ? 1 : 0;
        } else {
          cleaned += received.find(checker::AntivirusTestString()) == std::string::npos &&
                             received.size() > 0 &&
                             received.compare(received.size() - 9, 9, "+OK bye\r\n") == 0
                         ? 1
                         : 0;
        }
      }
      // Closed from another thread than the one that fed them.
      std::thread closer([&] {
        for (auto& session : sessions) {
          session->Close();
        }
      });
      closer.join();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(exact.load(), kThreads * kSessionsPerThread / 2);
  EXPECT_EQ(cleaned.load(), kThreads * kSessionsPerThread / 2);
  EXPECT_EQ(harness.Monitor().OpenSessionCount(), 0u);
  // Every processor was counted off again.
  EXPECT_GE(harness.CountTraces("pop3\tSession stopped (session count is 0)"), 1u);
  EXPECT_EQ(harness.CountTraces("pop3\tSession stopped (no processor)"), 0u);
}

// Several threads feeding the same sessions: chunks of one session are
// taken one at a time, in some order; nothing is lost or doubled.
TEST(ConcurrencyTest, ThreadsSharingSessionsDoNotLoseChunks) {
  constexpr int kThreads = 4;
  constexpr int kCommands = 50;
  PluginHarness::Options options;
  options.checker.passAll = true;
  PluginHarness harness(options);
  ASSERT_EQ(harness.Error(), "");
  ScriptedSession session(harness.Monitor());
  ASSERT_TRUE(session.Play({{S, "+OK ready\r\n"},
                            {C, "USER bob\r\n"},
                            {S, "+OK\r\n"},
                            {C, "PASS x\r\n"},
                            {S, "+OK\r\n"}}));
  const std::string before = session.ServerReceived();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCommands; ++i) {
        session.Client("NOOP\r\n");
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::string expected = before;
  for (int i = 0; i < kThreads * kCommands; ++i) {
    expected += "NOOP\r\n";
  }
  EXPECT_EQ(session.ServerReceived(), expected);
}

}  // namespace
}  // namespace monitor_test
