// Threads made at a deadline: one ended before it never runs and costs no
// thread; one whose deadline passes runs as a thread of its own; the timer
// ends when idle and comes back with the next arming.

#include "platform/timed_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using platform::Handle;
using platform::WaitResult;

constexpr uint32_t kGenerousMs = 20000;
// A deadline no test reaches.
constexpr uint32_t kNeverMs = 600000;

template <typename Done>
bool WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    platform::Sleep(1);
  }
  return true;
}

// Counts its runs and signals `ran`.
struct Probe {
  Probe() : ran(platform::CreateManualResetEvent(false)) {}
  ~Probe() { platform::CloseHandle(ran); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  static uint32_t Body(void* raw) {
    auto* const self = static_cast<Probe*>(raw);
    self->runs.fetch_add(1);
    platform::SetEvent(self->ran);
    return 7;
  }

  std::atomic<int> runs{0};
  Handle ran;
};

TEST(TimedStartTest, EndedBeforeItsDeadlineTheBodyNeverRunsAndNoThreadIsMade) {
  Probe probe;
  // Once, so that the timer thread itself is running before the count.
  platform::TimedStart warm = platform::CreateTimedStart(&Probe::Body, &probe, kNeverMs);
  ASSERT_NE(warm, nullptr);
  Handle thread = nullptr;
  ASSERT_TRUE(platform::EndTimedStart(warm, &thread));
  const platform::TimedStartCounts before = platform::GetTimedStartCounts();
  for (int i = 0; i < 1000; ++i) {
    platform::TimedStart start = platform::CreateTimedStart(&Probe::Body, &probe, kNeverMs);
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(platform::EndTimedStart(start, &thread));
    EXPECT_EQ(thread, nullptr);
  }
  EXPECT_EQ(platform::GetTimedStartCounts().started, before.started);
  EXPECT_EQ(probe.runs.load(), 0);
}

TEST(TimedStartTest, ADeadlineThatPassesMakesAThreadOfItsOwn) {
  Probe probe;
  const uint64_t startedBefore = platform::GetTimedStartCounts().started;
  platform::TimedStart start = platform::CreateTimedStart(&Probe::Body, &probe, 2);
  ASSERT_NE(start, nullptr);
  ASSERT_EQ(platform::WaitForObject(probe.ran, kGenerousMs), WaitResult::kSignalled);
  Handle thread = nullptr;
  ASSERT_FALSE(platform::EndTimedStart(start, &thread));
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(platform::WaitForObject(thread, kGenerousMs), WaitResult::kSignalled);
  uint32_t code = 0;
  EXPECT_TRUE(platform::GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  platform::CloseHandle(thread);
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(platform::GetTimedStartCounts().started, startedBefore + 1);
}

TEST(TimedStartTest, EndingOneThatIsBeingStartedAnswersItsThread) {
  // Ended at about its deadline, from several threads at once: every start
  // is either cancelled (never run) or answers the thread that ran it.
  constexpr int kStarts = 200;
  std::vector<Probe> probes(kStarts);
  std::vector<platform::TimedStart> starts(kStarts);
  for (int i = 0; i < kStarts; ++i) {
    starts[i] = platform::CreateTimedStart(&Probe::Body, &probes[i], static_cast<uint32_t>(i % 5));
    ASSERT_NE(starts[i], nullptr);
  }
  platform::Sleep(2);  // about the deadlines: a race on purpose, not a wait
  std::atomic<int> cancelled{0};
  std::vector<std::thread> enders;
  for (int part = 0; part < 4; ++part) {
    enders.emplace_back([&, part] {
      for (int i = part; i < kStarts; i += 4) {
        Handle thread = nullptr;
        if (platform::EndTimedStart(starts[i], &thread)) {
          cancelled.fetch_add(1);
          EXPECT_EQ(thread, nullptr);
          continue;
        }
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(platform::WaitForObject(thread, kGenerousMs), WaitResult::kSignalled);
        platform::CloseHandle(thread);
        EXPECT_EQ(probes[i].runs.load(), 1);
      }
    });
  }
  for (std::thread& t : enders) {
    t.join();
  }
  int ran = 0;
  for (const Probe& p : probes) {
    ran += p.runs.load();
  }
  EXPECT_EQ(ran + cancelled.load(), kStarts);
}

TEST(TimedStartTest, AnEarlierDeadlineIsNotHeldBehindALaterOne) {
  Probe late;
  Probe early;
  platform::TimedStart later = platform::CreateTimedStart(&Probe::Body, &late, kNeverMs);
  platform::TimedStart sooner = platform::CreateTimedStart(&Probe::Body, &early, 1);
  ASSERT_NE(later, nullptr);
  ASSERT_NE(sooner, nullptr);
  ASSERT_EQ(platform::WaitForObject(early.ran, kGenerousMs), WaitResult::kSignalled);
  Handle thread = nullptr;
  EXPECT_FALSE(platform::EndTimedStart(sooner, &thread));
  ASSERT_NE(thread, nullptr);
  platform::WaitForObject(thread, kGenerousMs);
  platform::CloseHandle(thread);
  EXPECT_TRUE(platform::EndTimedStart(later, &thread));
  EXPECT_EQ(late.runs.load(), 0);
}

TEST(TimedStartTest, TheTimerEndsWhenIdleAndComesBackWithTheNextArming) {
  platform::SetTimedStartIdleTimeout(20);
  Probe probe;
  platform::TimedStart first = platform::CreateTimedStart(&Probe::Body, &probe, kNeverMs);
  ASSERT_NE(first, nullptr);
  Handle thread = nullptr;
  ASSERT_TRUE(platform::EndTimedStart(first, &thread));
  EXPECT_TRUE(WaitUntil([] { return !platform::GetTimedStartCounts().timerRunning; }));
  const uint64_t runs = platform::GetTimedStartCounts().timerRuns;
  platform::TimedStart again = platform::CreateTimedStart(&Probe::Body, &probe, 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(platform::GetTimedStartCounts().timerRuns, runs + 1);
  ASSERT_EQ(platform::WaitForObject(probe.ran, kGenerousMs), WaitResult::kSignalled);
  ASSERT_FALSE(platform::EndTimedStart(again, &thread));
  ASSERT_NE(thread, nullptr);
  platform::WaitForObject(thread, kGenerousMs);
  platform::CloseHandle(thread);
  platform::SetTimedStartIdleTimeout(5000);
}

}  // namespace
