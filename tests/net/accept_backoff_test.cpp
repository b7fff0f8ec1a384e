// The accept loops' back-off: which errors are shortages, and one log line
// at each end of an episode however many attempts fail in it.
#include "net/accept_backoff.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace net_test {
namespace {

using net::AcceptBackoff;

TEST(AcceptBackoffTest, OnlyShortagesPause) {
  const struct {
    int error;
    bool shortage;
  } cases[] = {
      {EMFILE, true},         // this process's descriptors
      {ENFILE, true},         // the system's
      {ENOBUFS, true},        // kernel memory
      {ENOMEM, true},         //
      {EAGAIN, false},        // nothing waiting
      {ECONNABORTED, false},  // the client gave up: try the next one at once
      {EINTR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    AcceptBackoff backoff;
    std::string line = "stale";
    EXPECT_EQ(backoff.Failed(c.error, "metrics", &line), c.shortage);
    EXPECT_EQ(backoff.InEpisode(), c.shortage);
    EXPECT_EQ(line.empty(), !c.shortage) << line;
  }
}

TEST(AcceptBackoffTest, OneLineAtEachEndOfAnEpisode) {
  AcceptBackoff backoff(std::chrono::milliseconds(300));
  EXPECT_EQ(backoff.Pause(), std::chrono::milliseconds(300));
  std::string line;
  ASSERT_TRUE(backoff.Failed(EMFILE, "route a", &line));
  EXPECT_EQ(line, std::string("route a: cannot accept a connection: ") + std::strerror(EMFILE) +
                      "; trying again every 300 ms (the connection waits in the backlog)");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(backoff.Failed(ENFILE, "route a", &line));
    EXPECT_EQ(line, "");
  }
  backoff.Accepted("route a", &line);
  EXPECT_EQ(line, "route a: accepting again after 6 failed attempts");
  EXPECT_FALSE(backoff.InEpisode());
  backoff.Accepted("route a", &line);
  EXPECT_EQ(line, "");
  // A new episode is told again.
  ASSERT_TRUE(backoff.Failed(ENOMEM, "route a", &line));
  EXPECT_NE(line, "");
}

}  // namespace
}  // namespace net_test
