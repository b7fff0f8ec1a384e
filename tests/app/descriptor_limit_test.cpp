#include "app/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

rlimit Current() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit;
}

// The soft limit is lowered first so that there is something to raise; the
// hard limit is left alone, so the test's process can undo it.
TEST(DescriptorLimitTest, RaisesTheSoftLimitToTheHardOneOnce) {
  const rlimit before = Current();
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const std::string line = app::RaiseDescriptorLimit();
  EXPECT_EQ(line.rfind("open-file limit raised from 32 to ", 0), 0u) << line;
  EXPECT_EQ(Current().rlim_cur, before.rlim_max);
  // At the hard limit there is nothing to say.
  EXPECT_EQ(app::RaiseDescriptorLimit(), "");

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
