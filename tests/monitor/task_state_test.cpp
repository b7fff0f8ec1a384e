// The task's states as the traffic monitor drives and sees them: run,
// pause, stop, state mirroring and the stop procedure with open sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin_harness.h"
#include "pop3_script.h"

namespace monitor_test {
namespace {

constexpr std::chrono::seconds kWait(60);

PluginHarness::Options Stopped() {
  PluginHarness::Options options;
  options.run = false;
  options.checker.passAll = true;
  // Sessions of a paused or stopped task are nobody's: relayed as they are.
  options.monitor.relayUnclaimed = true;
  return options;
}

// Index of the first line equal to `text` at or after `from`; npos if none.
size_t Find(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == text) {
      return i;
    }
  }
  return std::string::npos;
}

// The start of a dialogue, up to the PASS command that confirms POP3.
bool StartSession(ScriptedSession& session) {
  return session.Play(
      {{S, "+OK ready\r\n"}, {C, "USER bob\r\n"}, {S, "+OK\r\n"}, {C, "PASS x\r\n"}});
}

TEST(TaskStateTest, RunPauseStopAndMirroring) {
  PluginHarness harness(Stopped());
  ASSERT_EQ(harness.Error(), "");
  EXPECT_TRUE(harness.TaskStates().empty());

  ASSERT_EQ(harness.SetTaskState(TASK_REQUEST_RUN), ERR_OK);
  EXPECT_EQ(harness.TaskStates(), (std::vector<uint32_t>{TASK_STATE_RUNNING}));

  // The monitor pauses: the task follows and says so.
  harness.Monitor().BroadcastState(TASK_STATE_PAUSED);
  EXPECT_EQ(harness.TaskStates().back(), TASK_STATE_PAUSED);
  {
    ScriptedSession session(harness.Monitor());
    ASSERT_TRUE(StartSession(session));
    EXPECT_EQ(session.Session().Claimer(), nullptr);
  }
  // The same state again is not echoed.
  const size_t broadcasts = harness.TaskStates().size();
  harness.Monitor().BroadcastState(TASK_STATE_PAUSED);
  EXPECT_EQ(harness.TaskStates().size(), broadcasts);

  harness.Monitor().BroadcastState(TASK_STATE_RUNNING);
  EXPECT_EQ(harness.TaskStates().back(), TASK_STATE_RUNNING);
  {
    ScriptedSession session(harness.Monitor());
    ASSERT_TRUE(StartSession(session));
    EXPECT_EQ(session.Session().Claimer(), harness.Task());
  }

  ASSERT_EQ(harness.SetTaskState(TASK_REQUEST_PAUSE), ERR_OK);
  EXPECT_EQ(harness.TaskStates().back(), TASK_STATE_PAUSED);
  // Run again: the service stays linked, the answer is 0.
  ASSERT_EQ(harness.SetTaskState(TASK_REQUEST_RUN), ERR_OK);
  EXPECT_EQ(harness.TaskStates().back(), TASK_STATE_RUNNING);

  ASSERT_EQ(harness.SetTaskState(TASK_REQUEST_STOP), ERR_OK);
  EXPECT_EQ(harness.TaskStates().back(), TASK_STATE_STOPPED);
  // Unlinked, the task no longer mirrors the monitor.
  const size_t stoppedBroadcasts = harness.TaskStates().size();
  harness.Monitor().BroadcastState(TASK_STATE_RUNNING);
  EXPECT_EQ(harness.TaskStates().size(), stoppedBroadcasts);

  // Any other request stops without the stop procedure.
  const size_t stopLines = harness.CountTraces("pop3\tProcessing stop request...");
  ASSERT_EQ(harness.SetTaskState(3), ERR_OK);
  EXPECT_EQ(harness.TaskStates().back(), TASK_STATE_STOPPED);
  EXPECT_EQ(harness.CountTraces("pop3\tProcessing stop request..."), stopLines);
}

TEST(TaskStateTest, StopProcedureTracesInOrder) {
  PluginHarness harness(Stopped());
  ASSERT_EQ(harness.Error(), "");
  ASSERT_EQ(harness.SetTaskState(TASK_REQUEST_RUN), ERR_OK);
  ScriptedSession first(harness.Monitor());
  ScriptedSession second(harness.Monitor());
  ASSERT_TRUE(StartSession(first));
  ASSERT_TRUE(second.Server("+OK ready\r\n"));

  ASSERT_EQ(harness.SetTaskState(TASK_REQUEST_STOP), ERR_OK);
  const std::vector<std::string> lines = harness.TaskTraces();
  const size_t processing = Find(lines, "pop3\tProcessing stop request...");
  const size_t releasing = Find(lines, "pop3\tReleasing trafmon", processing);
  const size_t sending = Find(lines, "pop3\tSending pseudo stop", releasing);
  const size_t waiting = Find(lines, "pop3\tWaiting sessions (if any)", sending);
  const size_t processed = Find(lines, "pop3\tStop request processed", waiting);
  ASSERT_NE(processing, std::string::npos);
  ASSERT_NE(releasing, std::string::npos);
  ASSERT_NE(sending, std::string::npos);
  ASSERT_NE(waiting, std::string::npos);
  ASSERT_NE(processed, std::string::npos);
  // Progress lines, if any, only while waiting.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("pop3\tStill ", 0) == 0) {
      EXPECT_GT(i, waiting);
      EXPECT_LT(i, processed);
    }
  }
  EXPECT_TRUE(first.Session().WaitEnded(kWait));
  EXPECT_TRUE(second.Session().WaitEnded(kWait));
  // Both sessions were pseudo-stopped after the broadcast. The monitor does
  // that from a thread of its own, and a session's line is written after its
  // count went down, so the last line may follow "Stop request processed";
  // once the sessions have ended both are there.
  const std::vector<std::string> ended = harness.TaskTraces();
  EXPECT_NE(Find(ended, "pop3\tSession pseudo stopped (session count is 1)", sending),
            std::string::npos);
  EXPECT_NE(Find(ended, "pop3\tSession pseudo stopped (session count is 0)", sending),
            std::string::npos);
  EXPECT_EQ(harness.Monitor().OpenSessionCount(), 0u);
}

TEST(TaskStateTest, StopWithoutSessionsDoesNotWait) {
  PluginHarness harness(Stopped());
  ASSERT_EQ(harness.Error(), "");
  ASSERT_EQ(harness.SetTaskState(TASK_REQUEST_RUN), ERR_OK);
  ASSERT_EQ(harness.SetTaskState(TASK_REQUEST_STOP), ERR_OK);
  const std::vector<std::string> lines = harness.TaskTraces();
  EXPECT_NE(Find(lines, "pop3\tWaiting sessions (if any)"), std::string::npos);
  EXPECT_NE(Find(lines, "pop3\tStop request processed"), std::string::npos);
  for (const std::string& line : lines) {
    EXPECT_NE(line.rfind("pop3\tStill ", 0), 0u) << line;
  }
}

// The mend: the stop wait ends while sessions are busy on several threads.
TEST(TaskStateTest, StopWithSessionsOpenOnSeveralThreadsEnds) {
  constexpr int kThreads = 4;
  constexpr int kSessionsPerThread = 5;
  PluginHarness harness(Stopped());
  ASSERT_EQ(harness.Error(), "");
  ASSERT_EQ(harness.SetTaskState(TASK_REQUEST_RUN), ERR_OK);

  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::unique_ptr<ScriptedSession>> sessions;
      for (int i = 0; i < kSessionsPerThread; ++i) {
        sessions.push_back(std::make_unique<ScriptedSession>(harness.Monitor()));
        if (StartSession(*sessions.back()) &&
            sessions.back()->Session().Claimer() == harness.Task()) {
          ++claimed;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++started;
      }
      changed.notify_all();
      // Keep every session busy until the stop has ended it.
      for (bool anyOpen = true; anyOpen;) {
        anyOpen = false;
        for (auto& session : sessions) {
          if (session->Client("NOOP\r\n") && session->Server("+OK\r\n")) {
            anyOpen = true;
          }
        }
        std::this_thread::yield();
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return started == kThreads; }));
  }
  EXPECT_EQ(claimed.load(), kThreads * kSessionsPerThread);

  auto stop = std::make_shared<std::promise<HostError>>();
  std::future<HostError> stopped = stop->get_future();
  std::thread stopper(
      [&harness, stop] { stop->set_value(harness.SetTaskState(TASK_REQUEST_STOP)); });
  const bool ended = stopped.wait_for(kWait) == std::future_status::ready;
  if (!ended) {
    stopper.detach();  // the process is failing anyway; do not hang in join
    for (std::thread& thread : threads) {
      thread.detach();
    }
    FAIL() << "the stop request did not end";
  }
  stopper.join();
  EXPECT_EQ(stopped.get(), ERR_OK);
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(harness.TaskStates().back(), TASK_STATE_STOPPED);
  EXPECT_EQ(harness.Monitor().OpenSessionCount(), 0u);
  // Every session has ended (each thread saw its own end), so every
  // pseudo-stop line is written; the last one may follow the stop's end.
  const std::vector<std::string> lines = harness.TaskTraces();
  ASSERT_NE(Find(lines, "pop3\tStop request processed"), std::string::npos);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "pop3\tSession pseudo stopped (session count is 0)"),
      1);
}

}  // namespace
}  // namespace monitor_test
