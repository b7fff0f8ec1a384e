/*
 * Tests how HostString grows, copies ranges, clears and releases its storage, and what is left of
 * it when the heap fails. The fixture installs a RecordingRoot as the plug-in's root, so a
 * string's heap requests are noted there and passed on to a framework host. The same host can be
 * told to fail a chosen request. Strings must be released while that root is installed, which
 * holds because a test's locals die before its fixture.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "framework/host.h"
#include "host/plugin_root.h"
#include "host/traffic_records.h"
#include "tests/host/recording_root.h"

namespace {

using framework::HostOp;

// Owns a HostString on the current root and releases it at the end.
class ScopedString {
 public:
  ScopedString() = default;
  explicit ScopedString(std::u16string_view text) { Set(text); }
  ~ScopedString() { value.Release(); }
  ScopedString(const ScopedString&) = delete;
  ScopedString& operator=(const ScopedString&) = delete;

  void Set(std::u16string_view text) {
    // The cast is between two 16-bit character types, and const is dropped only because HostString
    // has no read-only form; AssignRange copies from this source. A failed ASSERT leaves Set but
    // not the test that called it.
    HostString source{const_cast<uint16_t*>(reinterpret_cast<const uint16_t*>(text.data())),
                      static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size())};
    ASSERT_EQ(value.AssignRange(source, 0, HostString::kWhole), ERR_OK);
  }
  // Goes by the length and not by the terminator, so the tests check the terminator on its own. A
  // string without storage has no pointer to build from and reads as empty.
  std::u16string Text() const {
    if (value.characters == nullptr) {
      return {};
    }
    return std::u16string(reinterpret_cast<const char16_t*>(value.characters), value.length);
  }

  HostString value{nullptr, 0, 0};
};

// A read-only view used as an AssignRange source; it owns nothing.
HostString View(std::u16string_view text) {
  // The result is good only as long as the text behind it lives, and it must not be released,
  // since its storage did not come from the heap.
  return HostString{const_cast<uint16_t*>(reinterpret_cast<const uint16_t*>(text.data())),
                    static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size())};
}

class HostStringTest : public ::testing::Test {
 protected:
  // The recorder forwards to the host's root, so host_ has to be declared before recorder_.
  HostStringTest() : recorder_(host_.Root()) { host::SetPluginRoot(recorder_.Object()); }
  // The root is taken away before the members die, so the plug-in is not left with a pointer to a
  // destroyed recorder.
  ~HostStringTest() override { host::SetPluginRoot(nullptr); }

  framework::Host host_;
  host_test::RecordingRoot recorder_;
};

TEST_F(HostStringTest, GrowsToTheCountThenByHalfAgain) {
  ScopedString s;
  s.Set(u"0123456789");
  // A first request takes just what is needed: 10 characters and a terminator, 11 * 2 = 22 bytes.
  EXPECT_EQ(s.value.capacity, 10u);
  EXPECT_EQ(s.value.length, 10u);
  ASSERT_EQ(recorder_.ReallocSizes(), (std::vector<uint32_t>{22}));

  s.Set(u"0123456789ab");
  // Growing existing storage adds half of the new count: 12 + 6 = 18 characters, and with the
  // terminator 19 * 2 = 38 bytes.
  EXPECT_EQ(s.value.capacity, 18u);
  EXPECT_EQ(s.value.length, 12u);
  EXPECT_EQ(recorder_.ReallocSizes(), (std::vector<uint32_t>{22, 38}));
  EXPECT_EQ(s.Text(), u"0123456789ab");
  EXPECT_EQ(s.value.characters[12], 0);
}

TEST_F(HostStringTest, ReserveKeepsEnoughStorageAndAsksNothing) {
  ScopedString s(u"abcdef");
  EXPECT_EQ(s.value.Reserve(4), ERR_OK);
  EXPECT_EQ(s.value.Reserve(6), ERR_OK);
  // The one request is the string's own first storage; neither 4 nor 6 exceeds its capacity of 6.
  EXPECT_EQ(recorder_.ReallocSizes().size(), 1u);
  EXPECT_EQ(s.value.capacity, 6u);
}

TEST_F(HostStringTest, ReserveAnswersTheHostsFailureAndKeepsTheString) {
  ScopedString s(u"abc");
  uint16_t* const before = s.value.characters;
  // Armed after the string has its storage, so request number 1 is the one Reserve makes.
  host_.Faults().FailNth(HostOp::kHeapRealloc, 1, ERR_INTERNAL);
  EXPECT_EQ(s.value.Reserve(40), ERR_INTERNAL);
  EXPECT_EQ(s.value.characters, before);
  EXPECT_EQ(s.value.capacity, 3u);
  EXPECT_EQ(s.Text(), u"abc");
}

TEST_F(HostStringTest, ReserveOfAnImpossibleSizeFailsWithoutAsking) {
  HostString s{nullptr, 0, 0};
  // 0x80000000 characters of two bytes are 2^32 bytes, which wraps to 0 in 32 bits. The size must
  // be refused before the heap sees a tiny request.
  EXPECT_EQ(s.Reserve(0x80000000u), ERR_NO_MEMORY);
  EXPECT_TRUE(recorder_.ReallocSizes().empty());
  EXPECT_EQ(s.capacity, 0u);
}

struct RangeCase {
  const char* name;
  std::u16string_view source;
  uint32_t position;
  uint32_t count;
  HostError code;
  std::u16string_view result;  // the target afterwards ("old" when unchanged)
};

// gtest prints the name of a failing case through this instead of dumping its bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class AssignRangeTest : public HostStringTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(AssignRangeTest, CopiesTheRangeOrLeavesTheTarget) {
  const RangeCase& c = GetParam();
  ScopedString target(u"old");
  const HostString source = View(c.source);
  EXPECT_EQ(target.value.AssignRange(source, c.position, c.count), c.code);
  EXPECT_EQ(target.Text(), c.result);
  EXPECT_EQ(target.value.length, c.result.size());
  // An empty result may or may not have storage; where it has, the terminator must sit right
  // behind the last character.
  if (target.value.characters != nullptr) {
    EXPECT_EQ(target.value.characters[target.value.length], 0);
  }
}

// kWhole means the rest from position on: position 4 of 6 gives "ef", and position 6 is still
// valid and gives nothing. Position 7 is an error even with kWhole. Position 0xffffffff plus count
// 1 is 0 in 32 bits, so the position has to be checked by itself and not only through the sum.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssignRangeTest,
    ::testing::Values(
        RangeCase{"Whole", u"abcdef", 0, HostString::kWhole, ERR_OK, u"abcdef"},
        RangeCase{"Middle", u"abcdef", 2, 3, ERR_OK, u"cde"},
        RangeCase{"TailFromPosition", u"abcdef", 4, HostString::kWhole, ERR_OK, u"ef"},
        RangeCase{"ExactEnd", u"abcdef", 3, 3, ERR_OK, u"def"},
        // position at the end with the whole count: the target becomes empty
        RangeCase{"PositionAtLength", u"abcdef", 6, HostString::kWhole, ERR_OK, u""},
        RangeCase{"ZeroCount", u"abcdef", 1, 0, ERR_OK, u""},
        RangeCase{"EmptySource", u"", 0, HostString::kWhole, ERR_OK, u""},
        // position one past the end
        RangeCase{"PositionPastLength", u"abcdef", 7, HostString::kWhole, ERR_OUT_OF_RANGE, u"old"},
        // range runs past the end
        RangeCase{"CountPastLength", u"abcdef", 2, 5, ERR_OUT_OF_RANGE, u"old"},
        // position + count overflows 32 bits
        RangeCase{"SumOverflows", u"abcdef", 1, 0xfffffff0u, ERR_OUT_OF_RANGE, u"old"},
        RangeCase{"HugePosition", u"abcdef", 0xffffffffu, 1, ERR_OUT_OF_RANGE, u"old"}),
    [](const ::testing::TestParamInfo<RangeCase>& param) { return param.param.name; });

TEST_F(HostStringTest, AssignRangeFromItself) {
  ScopedString s(u"abcdef");
  // Source and target share one buffer: characters 2 to 4 move to 0 to 2 and overlap at 2. The
  // source length must be read before the target's is changed. Three characters fit, so the
  // storage stays.
  EXPECT_EQ(s.value.AssignRange(s.value, 2, 3), ERR_OK);
  EXPECT_EQ(s.Text(), u"cde");
  EXPECT_EQ(s.value.capacity, 6u);
}

TEST_F(HostStringTest, AssignRangeOutOfMemoryLeavesTheStringAsItWas) {
  ScopedString s(u"abc");
  uint16_t* const before = s.value.characters;
  host_.Faults().FailNth(HostOp::kHeapRealloc, 1, ERR_NO_MEMORY);
  // 13 characters do not fit in a capacity of 3, so this assignment has to ask the heap and meets
  // the fault.
  const HostString source = View(u"a longer text");
  EXPECT_EQ(s.value.AssignRange(source, 0, HostString::kWhole), ERR_NO_MEMORY);
  EXPECT_EQ(s.value.characters, before);
  EXPECT_EQ(s.value.capacity, 3u);
  EXPECT_EQ(s.Text(), u"abc");
}

// Reserve hands the host's code through, but AssignRange turns it into ERR_NO_MEMORY; callers of
// the two see different codes for the same failure.
TEST_F(HostStringTest, AssignRangeReportsAnyHostFailureAsOutOfMemory) {
  HostString s{nullptr, 0, 0};
  host_.Faults().FailNth(HostOp::kHeapRealloc, 1, ERR_INTERNAL);
  const HostString source = View(u"abc");
  EXPECT_EQ(s.AssignRange(source, 0, HostString::kWhole), ERR_NO_MEMORY);
  EXPECT_EQ(s.characters, nullptr);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.capacity, 0u);
}

TEST_F(HostStringTest, ClearWithoutStorageChangesNothing) {
  HostString s{nullptr, 0, 0};
  // There is no buffer for a terminator here, so Clear must not write one.
  EXPECT_EQ(s.Clear(), ERR_OK);
  EXPECT_EQ(s.characters, nullptr);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.capacity, 0u);
}

TEST_F(HostStringTest, ClearKeepsTheStorage) {
  ScopedString s(u"abc");
  uint16_t* const before = s.value.characters;
  EXPECT_EQ(s.value.Clear(), ERR_OK);
  EXPECT_EQ(s.value.length, 0u);
  EXPECT_EQ(s.value.capacity, 3u);
  EXPECT_EQ(s.value.characters, before);
  // Clearing shortens the string in place: the terminator moves to index 0 and the block is kept
  // for the next text.
  EXPECT_EQ(s.value.characters[0], 0);
}

TEST_F(HostStringTest, ReleaseGivesTheStorageBack) {
  HostString s{nullptr, 0, 0};
  ASSERT_EQ(s.AssignRange(View(u"abc"), 0, HostString::kWhole), ERR_OK);
  EXPECT_EQ(recorder_.LiveBlocks(), 1u);
  s.Release();
  EXPECT_EQ(recorder_.LiveBlocks(), 0u);
  EXPECT_EQ(s.characters, nullptr);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.capacity, 0u);
  s.Release();  // a second release is harmless
}

TEST(HostStringWithoutRoot, ReserveAnswersUnexpected) {
  // This test has no fixture, so it sets the missing root itself instead of relying on what ran
  // before.
  host::SetPluginRoot(nullptr);
  HostString s{nullptr, 0, 0};
  EXPECT_EQ(s.Reserve(3), ERR_UNEXPECTED);
  EXPECT_EQ(s.capacity, 0u);
}

}  // namespace
