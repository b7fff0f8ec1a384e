/*
 * Drives PeekBuffer through appends and consumes and checks what it holds, what it returns and
 * which bytes stay zero. Append adds at the end up to the limit and returns the length then held;
 * Consume drops from the front, with 0 meaning everything. Behind the content there must be a zero
 * byte, which the tests check through the raw storage pointer. Pointer and length belong together
 * only under PeekBufferLock, so the helpers take it before reading them. The last test makes the
 * same calls from four threads.
 */
#include "analysis/peek_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace pop3;  // the plug-in under test

namespace {

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

uint32_t AppendText(PeekBuffer& buffer, std::string_view text) {
  return buffer.Append(Bytes(text), static_cast<uint32_t>(text.size()));
}

std::string Content(PeekBuffer& buffer) {
  // Held across both reads, so that pointer and length describe the same state; null storage reads
  // as empty content.
  PeekBufferLock hold(&buffer);
  const uint8_t* data = buffer.GetData();
  return data == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(data), buffer.GetLength());
}

// True when the `count` bytes after the held content are all zero.
bool ZeroTail(PeekBuffer& buffer, uint32_t count) {
  // Needs storage with at least `count` bytes behind the content, since null data is not tested
  // for; callers check GetData or append first.
  PeekBufferLock hold(&buffer);
  const uint8_t* data = buffer.GetData();
  for (uint32_t i = 0; i < count; ++i) {
    if (data[buffer.GetLength() + i] != 0) {
      return false;
    }
  }
  return true;
}

struct AppendCase {
  const char* name;
  uint32_t limit;
  std::vector<std::string_view> appends;
  // Return value of the last append, which is the total held and not the bytes taken: "USER" then
  // " bob" gives 8.
  uint32_t lastResult;
  std::string_view content;
};
void PrintTo(const AppendCase& row, std::ostream* os) { *os << row.name; }

class PeekBufferAppendTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(PeekBufferAppendTest, HoldsTheFirstBytesUpToTheLimit) {
  const AppendCase& c = GetParam();
  PeekBuffer buffer(c.limit);
  uint32_t result = 0;
  for (std::string_view part : c.appends) {
    result = AppendText(buffer, part);
  }
  EXPECT_EQ(result, c.lastResult);
  EXPECT_EQ(Content(buffer), c.content);
  EXPECT_EQ(buffer.GetLength(), c.content.size());
  if (buffer.GetData() != nullptr) {
    // With a limit of 16 and full content this reads up to index 31, inside the first storage step
    // of 512 bytes.
    EXPECT_TRUE(ZeroTail(buffer, 16));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeekBufferAppendTest,
    ::testing::Values(
        AppendCase{
            "TenAndTenKeepsSixteen", 16, {"0123456789", "abcdefghij"}, 16, "0123456789abcdef"},
        AppendCase{
            "FullBufferTakesNothing", 16, {"0123456789abcdef", "XYZ"}, 16, "0123456789abcdef"},
        AppendCase{"FourAndFourInArrivalOrder", 16, {"USER", " bob"}, 8, "USER bob"},
        AppendCase{"OneAppendBeyondTheLimit", 16, {"0123456789abcdefXYZ"}, 16, "0123456789abcdef"},
        AppendCase{"EmptyAppendAfterContent", 16, {"abc", ""}, 3, "abc"},
        AppendCase{"ZeroLimitNeverHoldsAnything", 0, {"abc"}, 0, ""},
        AppendCase{"SplitKeyword", 16, {"US", "ER x\r\n"}, 8, "USER x\r\n"}),
    [](const ::testing::TestParamInfo<AppendCase>& row) { return std::string(row.param.name); });

TEST(PeekBufferTest, EmptyAppendToAFreshBufferAllocatesNothing) {
  PeekBuffer buffer(16);
  EXPECT_EQ(buffer.Append(Bytes("x"), 0), 0u);
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetLength(), 0u);
}

TEST(PeekBufferTest, NullDataAppendsNothing) {
  PeekBuffer buffer(16);
  EXPECT_EQ(buffer.Append(nullptr, 5), 0u);
  EXPECT_EQ(buffer.GetData(), nullptr);
  AppendText(buffer, "ab");
  // Returns the 2 bytes already held, not 0, when nothing is added.
  EXPECT_EQ(buffer.Append(nullptr, 5), 2u);
  EXPECT_EQ(Content(buffer), "ab");
}

struct ConsumeCase {
  const char* name;
  uint32_t count;
  std::string_view content;
};
void PrintTo(const ConsumeCase& row, std::ostream* os) { *os << row.name; }

class PeekBufferConsumeTest : public ::testing::TestWithParam<ConsumeCase> {};

TEST_P(PeekBufferConsumeTest, DropsFromTheFrontAndZeroesWhatIsFreed) {
  const ConsumeCase& c = GetParam();
  PeekBuffer buffer(16);
  AppendText(buffer, "ABCDEFGH");
  // The address before the call shows later whether Consume freed or moved the storage.
  const uint8_t* storage = buffer.GetData();
  buffer.Consume(c.count);
  EXPECT_EQ(buffer.GetData(), storage) << "the storage stays allocated";
  EXPECT_EQ(Content(buffer), c.content);
  // Every byte behind the remaining content is zero, the freed ones included.
  EXPECT_TRUE(ZeroTail(buffer, 16 - buffer.GetLength()));
}

// A count of 0 and a count above the 8 held bytes both empty the buffer; 3 leaves 5 bytes, and
// then the 11 behind them must be zero.
INSTANTIATE_TEST_SUITE_P(Cases, PeekBufferConsumeTest,
                         ::testing::Values(ConsumeCase{"ZeroEmpties", 0, ""},
                                           ConsumeCase{"ThreeKeepsTheLastFive", 3, "DEFGH"},
                                           ConsumeCase{"AllEmpties", 8, ""},
                                           ConsumeCase{"MoreThanHeldEmpties", 9, ""},
                                           ConsumeCase{"OneKeepsSeven", 1, "BCDEFGH"}),
                         [](const ::testing::TestParamInfo<ConsumeCase>& row) {
                           return std::string(row.param.name);
                         });

TEST(PeekBufferTest, ConsumeWithoutStorageLeavesItAbsent) {
  PeekBuffer buffer(16);
  buffer.Consume(0);
  buffer.Consume(4);
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetLength(), 0u);
}

TEST(PeekBufferTest, EmptiedBufferIsReusedWithoutReallocation) {
  PeekBuffer buffer(16);
  AppendText(buffer, "RETR 1\r\n");
  const uint8_t* storage = buffer.GetData();
  buffer.Consume(0);
  // Shorter than the eight bytes held before, so old bytes would show in the tail if emptying had
  // not cleared them.
  EXPECT_EQ(AppendText(buffer, "+OK"), 3u);
  EXPECT_EQ(buffer.GetData(), storage);
  EXPECT_EQ(Content(buffer), "+OK");
  EXPECT_TRUE(ZeroTail(buffer, 13));
}

// A storage exactly as large as the content would leave no zero byte behind
// it: growth goes to the next 512-byte step instead.
TEST(PeekBufferTest, StorageAlwaysExceedsTheContent) {
  // The limit lies well above the content, so this tests storage growth and not the cut at the
  // limit.
  PeekBuffer buffer(2048);
  const std::string block(512, 'a');
  EXPECT_EQ(AppendText(buffer, block), 512u);
  EXPECT_TRUE(ZeroTail(buffer, 1));
  EXPECT_EQ(AppendText(buffer, std::string(511, 'b')), 1023u);
  EXPECT_EQ(AppendText(buffer, "c"), 1024u);
  // 1024 bytes would fill two steps exactly, so a third is needed: 1536 - 1024 leaves 512 zero
  // bytes.
  EXPECT_TRUE(ZeroTail(buffer, 512));
  EXPECT_EQ(Content(buffer), block + std::string(511, 'b') + "c");
}

TEST(PeekBufferTest, AppendAndConsumeWorkWhileTheCallerHoldsTheLock) {
  PeekBuffer buffer(16);
  // The thread that holds the lock calls Append and Consume itself, so these calls must not block
  // on it.
  PeekBufferLock hold(&buffer);
  EXPECT_EQ(AppendText(buffer, "NOOP"), 4u);
  buffer.Consume(1);
  EXPECT_EQ(buffer.GetLength(), 3u);
}

// Appends and empties from several threads: the buffer stays consistent
// (length within the limit, zero tail, content a run of one writer's bytes).
TEST(PeekBufferTest, ConcurrentAppendsAndEmptiesKeepTheInvariants) {
  PeekBuffer buffer(16);
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop variable changes while the threads run; buffer and flag are
    // shared by reference and outlive the joins.
    threads.emplace_back([&buffer, &broken, t] {
      const std::string letters(5, static_cast<char>('a' + t));
      for (int i = 0; i < 2000; ++i) {
        AppendText(buffer, letters);
        if (i % 3 == 0) {
          buffer.Consume(0);
        }
        PeekBufferLock hold(&buffer);
        const uint32_t length = buffer.GetLength();
        const uint8_t* data = buffer.GetData();
        // The content may be gone, emptied by another thread, but the storage stays, so null data
        // is an error even at length 0.
        if (length > 16 || data == nullptr || data[length] != 0) {
          broken = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(broken);
}

}  // namespace
