#include "net/stop_event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {

// Whether `fd` is readable within `timeoutMs`.
bool Readable(int fd, int timeoutMs) {
  pollfd ready = {fd, POLLIN, 0};
  return poll(&ready, 1, timeoutMs) == 1 && (ready.revents & POLLIN) != 0;
}

TEST(StopEvent, SignalWakesEveryPollForGood) {
  net::StopEvent stop;
  ASSERT_TRUE(stop.Open());
  EXPECT_FALSE(Readable(stop.fd(), 0));
  std::thread waiter([&stop] { EXPECT_TRUE(Readable(stop.fd(), 60000)); });
  stop.Signal();
  waiter.join();
  // Nothing reads the count back: a second poll wakes as well.
  EXPECT_TRUE(Readable(stop.fd(), 0));
  stop.Close();
  EXPECT_FALSE(stop.open());
  EXPECT_EQ(stop.fd(), -1);
  stop.Signal();  // after Close: nothing to wake, nothing written elsewhere
}

// What the proxy does between two rounds of accepting: the signal is taken
// back once its waiter is joined, and the next round waits until signalled
// again.
TEST(StopEvent, RearmTakesTheSignalBackForTheNextRound) {
  net::StopEvent stop;
  ASSERT_TRUE(stop.Open());
  stop.Signal();
  stop.Signal();  // signalled twice, taken back at once
  ASSERT_TRUE(Readable(stop.fd(), 0));
  stop.Rearm();
  EXPECT_FALSE(Readable(stop.fd(), 0));
  std::thread waiter([&stop] { EXPECT_TRUE(Readable(stop.fd(), 60000)); });
  stop.Signal();
  waiter.join();
}

TEST(StopEvent, SignalBeforeOpenIsHarmless) {
  const net::StopEvent stop;
  stop.Signal();
  EXPECT_FALSE(stop.open());
}

}  // namespace
