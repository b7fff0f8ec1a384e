// POSIX descriptors: the holder's users are the Linux host's sockets and
// pipes, so the Windows build of these tests has nothing to hold.
#ifndef _WIN32
#include "framework/scoped_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

using framework::ScopedFd;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(ScopedFd, ClosesWhatItHoldsAndNothingItGaveUp) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  {
    const ScopedFd read(ends[0]);
    ScopedFd write(ends[1]);
    EXPECT_EQ(write.Release(), ends[1]);
    EXPECT_FALSE(write.open());
  }
  EXPECT_FALSE(IsOpen(ends[0]));
  EXPECT_TRUE(IsOpen(ends[1]));
  close(ends[1]);
}

TEST(ScopedFd, MovingHandsTheDescriptorOnAndResetClosesTheOldOne) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ScopedFd first(ends[0]);
  ScopedFd second(std::move(first));
  EXPECT_FALSE(first.open());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(second.get(), ends[0]);
  ScopedFd third(ends[1]);
  third = std::move(second);
  EXPECT_FALSE(IsOpen(ends[1]));
  EXPECT_EQ(third.get(), ends[0]);
  third.Reset(-1);
  EXPECT_FALSE(IsOpen(ends[0]));
  EXPECT_FALSE(third.open());
}

}  // namespace
#endif  // _WIN32
