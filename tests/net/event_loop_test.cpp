// The proxy's event loops and its pool of threads for calls that may block.
#include "net/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/plain_stream.h"
#include "net/serial_calls.h"

namespace monitor_test {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kGenerous{10000};

// Records what the loop told it, for a test thread to wait on.
class RecordingWatcher : public net::EventLoop::Watcher {
 public:
  void OnEvents(uint32_t tag, uint32_t events) override {
    std::lock_guard<std::mutex> lock(mutex_);
    told_.push_back("tag " + std::to_string(tag) + ((events & EPOLLIN) != 0 ? " in" : ""));
    changed_.notify_all();
  }
  void OnDeadline() override {
    std::lock_guard<std::mutex> lock(mutex_);
    told_.emplace_back("deadline");
    changed_.notify_all();
  }
  // Waits until `count` things were told; what was told so far.
  std::vector<std::string> WaitFor(size_t count, milliseconds within = kGenerous) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, within, [&] { return told_.size() >= count; });
    return told_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> told_;
};

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  void Send() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
  void Drain() const {
    char bytes[16];
    ASSERT_GT(read(fds[0], bytes, sizeof bytes), 0);
  }
  int fds[2] = {-1, -1};
};

// One-shot: a descriptor that stays readable is told once, and again only
// once re-armed, so the one handling it is its only reader meanwhile.
TEST(EventLoopTest, AReadyDescriptorIsToldOnceUntilReArmed) {
  net::EventLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  auto watcher = std::make_shared<RecordingWatcher>();
  SocketPair pair;
  const net::EventLoop::Target three{watcher.get(), 3};
  const net::EventLoop::Target one{watcher.get(), 1};
  ASSERT_TRUE(loop.Arm(pair.fds[0], EPOLLIN, &three, true, &error)) << error;
  pair.Send();
  EXPECT_EQ(watcher->WaitFor(1), std::vector<std::string>{"tag 3 in"});
  pair.Send();
  // Still unread and not re-armed: a round trip through the loop tells nothing new.
  std::promise<void> roundTrip;
  loop.Post([&] { roundTrip.set_value(); });
  ASSERT_EQ(roundTrip.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(watcher->WaitFor(1).size(), 1U);
  ASSERT_TRUE(loop.Arm(pair.fds[0], EPOLLIN, &one, false, &error)) << error;
  EXPECT_EQ(watcher->WaitFor(2), (std::vector<std::string>{"tag 3 in", "tag 1 in"}));
  loop.Remove(pair.fds[0]);
  loop.Release(std::move(watcher));
}

// A session's step may be told a descriptor is ready after an earlier step
// read what was there: its read finds nothing and returns, and the strand
// (with the session's next calls behind it) is not held until the peer
// speaks again.
TEST(EventLoopTest, AReadToldReadyTwiceFindsNothingTheSecondTimeAndDoesNotWait) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  net::PlainStream stream(fds[0]);  // owns fds[0]
  ASSERT_EQ(write(fds[1], "+OK\r\n", 5), 5);
  uint8_t buffer[64];
  size_t got = 0;
  std::string error;
  ASSERT_EQ(stream.Read(buffer, sizeof buffer, &got, &error),
            net::ConnectionStream::ReadResult::kData);
  EXPECT_EQ(got, 5U);
  auto second = std::async(std::launch::async, [&] {
    size_t none = 0;
    std::string why;
    return stream.Read(buffer, sizeof buffer, &none, &why);
  });
  const bool returned = second.wait_for(kGenerous) == std::future_status::ready;
  if (!returned) {
    close(fds[1]);  // ends the read, so that the test can end
  }
  ASSERT_TRUE(returned);
  EXPECT_EQ(second.get(), net::ConnectionStream::ReadResult::kNothing);
  close(fds[1]);
}

TEST(EventLoopTest, DeadlinesWakeTheirWatcherInTimeOrderAndAReleasedOneIsNotTold) {
  net::EventLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  auto watcher = std::make_shared<RecordingWatcher>();
  auto gone = std::make_shared<RecordingWatcher>();
  const auto now = net::EventLoop::Clock::now();
  loop.WakeAt(now + milliseconds(20), gone);
  loop.WakeAt(now + milliseconds(40), watcher);
  // An earlier deadline set while the loop waits for a later one wakes it.
  loop.WakeAt(now + milliseconds(5), watcher);
  std::weak_ptr<RecordingWatcher> weak = gone;
  gone.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(watcher->WaitFor(2), (std::vector<std::string>{"deadline", "deadline"}));
  EXPECT_GE(net::EventLoop::Clock::now() - now, milliseconds(40));
}

TEST(EventLoopTest, PostedTasksRunInOrderOnTheLoopsThread) {
  net::EventLoop loop;
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  std::vector<int> order;
  std::promise<bool> done;
  for (int i = 0; i < 100; ++i) {
    loop.Post([&, i] { order.push_back(i); });
  }
  loop.Post([&] { done.set_value(loop.InLoop()); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(future.get());
  ASSERT_EQ(order.size(), 100U);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[static_cast<size_t>(i)], i);
  }
  EXPECT_FALSE(loop.InLoop());
}

// Many sessions' calls on a few threads: each session's calls in the order
// posted, never two of one session at once.
TEST(SerialCallsTest, EachStrandsCallsRunInOrderAndOneAtATime) {
  net::SerialCalls pool({.workers = 4, .most = 4});
  std::string error;
  ASSERT_TRUE(pool.Start(&error)) << error;
  constexpr int kStrands = 50;
  constexpr int kCalls = 200;
  struct Seen {
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
  };
  std::vector<Seen> seen(kStrands);
  std::vector<std::shared_ptr<net::SerialCalls::Strand>> strands;
  strands.reserve(kStrands);
  for (int s = 0; s < kStrands; ++s) {
    strands.push_back(pool.NewStrand());
  }
  std::atomic<int> left{kStrands * kCalls};
  std::promise<void> allDone;
  // Posted from several threads at once, each strand from one.
  constexpr int kPosters = 5;
  std::vector<std::thread> posters;
  posters.reserve(kPosters);
  for (int t = 0; t < kPosters; ++t) {
    posters.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        for (int s = t; s < kStrands; s += kPosters) {
          Seen& mine = seen[static_cast<size_t>(s)];
          ASSERT_TRUE(strands[static_cast<size_t>(s)]->Post([&, c] {
            if (mine.inside.fetch_add(1) != 0) {
              mine.overlapped = true;
            }
            mine.order.push_back(c);
            mine.inside.fetch_sub(1);
            if (left.fetch_sub(1) == 1) {
              allDone.set_value();
            }
          }));
        }
      }
    });
  }
  for (std::thread& poster : posters) {
    poster.join();
  }
  ASSERT_EQ(allDone.get_future().wait_for(kGenerous), std::future_status::ready);
  for (const Seen& mine : seen) {
    EXPECT_FALSE(mine.overlapped);
    ASSERT_EQ(mine.order.size(), static_cast<size_t>(kCalls));
    for (int c = 0; c < kCalls; ++c) {
      EXPECT_EQ(mine.order[static_cast<size_t>(c)], c);
    }
  }
  EXPECT_EQ(pool.ThreadsStarted(), 4U);
}

// A session waiting inside its check holds one thread; the others' calls
// go on, on a thread started for them, which ends once idle.
TEST(SerialCallsTest, ACallThatBlocksDoesNotHoldUpOtherStrands) {
  net::SerialCalls pool(
      {.workers = 1, .most = 3, .stall = milliseconds(1), .idle = milliseconds(50)});
  std::string error;
  ASSERT_TRUE(pool.Start(&error)) << error;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blockedIn;
  auto blocked = pool.NewStrand();
  ASSERT_TRUE(blocked->Post([&] {
    blockedIn.set_value();
    released.wait();
  }));
  ASSERT_EQ(blockedIn.get_future().wait_for(kGenerous), std::future_status::ready);
  std::promise<void> otherRan;
  auto other = pool.NewStrand();
  ASSERT_TRUE(other->Post([&] { otherRan.set_value(); }));
  EXPECT_EQ(otherRan.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(pool.ThreadsStarted(), 2U);
  // The blocked strand's next call waits for its first one.
  std::atomic<bool> secondRan{false};
  std::promise<void> second;
  ASSERT_TRUE(blocked->Post([&] {
    secondRan = true;
    second.set_value();
  }));
  EXPECT_FALSE(secondRan.load());
  release.set_value();
  EXPECT_EQ(second.get_future().wait_for(kGenerous), std::future_status::ready);
  // The extra thread ends once idle.
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (pool.Threads() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(pool.Threads(), 1U);
}

TEST(SerialCallsTest, StopRunsWhatWasPostedThenRefusesMore) {
  net::SerialCalls pool({.workers = 2, .most = 2});
  std::string error;
  ASSERT_TRUE(pool.Start(&error)) << error;
  auto strand = pool.NewStrand();
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(strand->Post([&] { ++ran; }));
  }
  pool.Stop();
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_FALSE(strand->Post([&] { ++ran; }));
  EXPECT_EQ(pool.Threads(), 0U);
}

}  // namespace
}  // namespace monitor_test
