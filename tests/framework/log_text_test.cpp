#include "framework/log_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

TEST(LogText, DescribesBytes) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {uint64_t{256} << 20, "256 MiB"},
      {uint64_t{4} << 30, "4 GiB"},
      {(uint64_t{3} << 30) / 2, "1.5 GiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework::DescribeBytes(c.bytes), c.text) << c.bytes;
  }
}

TEST(LogText, DescribesDurations) {
  using std::chrono::milliseconds;
  const struct {
    milliseconds duration;
    const char* text;
  } cases[] = {
      {milliseconds(0), "0 s"},
      {milliseconds(1), "1 ms"},
      {milliseconds(1500), "1500 ms"},
      {milliseconds(60000), "60 s"},
      {milliseconds(86400000), "86400 s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework::DescribeDuration(c.duration), c.text) << c.duration.count();
  }
}

TEST(LogText, NamesTheSettingOnlyWhenThereIsOne) {
  EXPECT_EQ(framework::SettingSuffix("--idle-timeout"), " (--idle-timeout)");
  EXPECT_EQ(framework::SettingSuffix(""), "");
}

}  // namespace
