// MessageUnstuffer: the plain form made piece by piece is what UnstuffMessage
// makes of the whole source, wherever the pieces end.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "content/dot_codec.h"
#include "framework/host.h"
#include "tests/content/byte_diff.h"
#include "tests/content/fixup_probe.h"
#include "tests/support/io_util.h"

using namespace pop3;  // the plug-in under test

namespace {

using contenttest::Filler;
using contenttest::FirstDifference;
using contenttest::FixupProbe;
using framework::HostOp;
using testing_support::NewIoWith;
using testing_support::ReadAll;
using testing_support::ScopedObject;

// Checks that MessageUnstuffer, fed a message in pieces, leaves the same bytes in its destination
// as UnstuffMessage makes of the whole source. The fixture runs each input both ways, and the
// tests compare the two while moving the cuts across line breaks, dots and block ends. An
// unstuffer is driven in a fixed order: Begin with a destination, any number of Feed calls, then
// Finish, after which the destination is read. The last tests cover failures, which stay with the
// object.
constexpr size_t kBlock = pop3::wire::kTransformBlockSize;

class UnstufferTest : public ::testing::Test {
 protected:
  // UnstuffMessage over the whole of `input`.
  std::string Whole(std::string_view input, ChunkFixup fixup) {
    ScopedObject source(NewIoWith(host, input));
    ScopedObject destination(host.NewTempIo());
    EXPECT_GE(UnstuffMessage(source, destination, fixup), 0);
    return ReadAll(destination);
  }
  // The unstuffer fed `input` cut at `cuts` (ascending).
  std::string Pieces(std::string_view input, ChunkFixup fixup, const std::vector<size_t>& cuts,
                     std::string_view previous = "old") {
    ScopedObject destination(NewIoWith(host, previous));
    MessageUnstuffer unstuffer;
    // By default the destination starts out holding "old", so leftover bytes would show up in each
    // comparison, even for an empty input.
    EXPECT_EQ(unstuffer.Begin(destination, fixup), ERR_OK);
    size_t at = 0;
    for (const size_t cut : cuts) {
      // A cut beyond the end of the input would make the next substr throw, so callers keep cuts
      // within it.
      EXPECT_EQ(
          unstuffer.Feed(Bytes(input.substr(at, cut - at)), Length(input.substr(at, cut - at))),
          ERR_OK);
      at = cut;
    }
    // The rest after the last cut. For an empty input this is a Feed of length 0, which must
    // succeed too.
    EXPECT_EQ(unstuffer.Feed(Bytes(input.substr(at)), Length(input.substr(at))), ERR_OK);
    // Bytes after the terminator count as consumed although they are not copied.
    EXPECT_EQ(unstuffer.Consumed(), input.size());
    // Finish comes before ReadAll because it sets the final size; until then old content may still
    // follow the plain form.
    EXPECT_GE(unstuffer.Finish(), 0);
    EXPECT_FALSE(unstuffer.Failed());
    return ReadAll(destination);
  }
  std::string ByteByByte(std::string_view input, ChunkFixup fixup) {
    std::vector<size_t> cuts;
    // Three bytes give the cuts 1 and 2, so three one-byte pieces; inputs of zero or one byte get
    // no cut.
    for (size_t i = 1; i < input.size(); ++i) cuts.push_back(i);
    return Pieces(input, fixup, cuts);
  }
  static const uint8_t* Bytes(std::string_view s) {
    return reinterpret_cast<const uint8_t*>(s.data());
  }
  static uint32_t Length(std::string_view s) { return static_cast<uint32_t>(s.size()); }

  framework::Host host;
};

struct Row {
  const char* name;
  std::string input;
};
// gtest finds this by argument lookup, so it must stay in Row's namespace; failures then print the
// row's name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The names become test names, so they must be unique and hold only letters and digits. No
// expected output is listed, as Whole supplies it: ThreeDots, for instance, gives "a\r\n..", one
// dot dropped and the terminator cut off.
const Row kRows[] = {
    {"TwoLines", "A\r\nB\r\n.\r\n"},
    {"StuffedDot", "x\r\n..y\r\n.\r\n"},
    {"StuffedLoneDotLine", "a\r\n..\r\nb\r\n.\r\n"},
    {"BytesAfterTheTerminatorAreDropped", "a\r\n.\r\nb\r\n.\r\n"},
    {"NoTerminatorCopiesEverything", "a\r\n..b\r\nc"},
    {"LeadingDotsStayAsTheyAre", "..a\r\n.\r\n"},
    {"Empty", ""},
    {"TerminatorOnly", "\r\n.\r\n"},
    {"EndsWithStuffedLineStart", "a\r\n.."},
    {"EndsWithPlainLineStart", "a\r\n."},
    {"EndsWithCr", "a\r"},
    {"EndsWithDotCr", "a\r\n.\r"},
    {"LineStartWithoutDot", "a\r\nb\r\n"},
    {"LoneCr", "a\rb\r"},
    {"SingleDotThatIsNoTerminator", "a\r\n.b\r\n.x"},
    {"ThreeDots", "a\r\n...\r\n.\r\n"},
    {"CrBeforeTheLineBreak", "a\r\r\n..b\r\n.\r\n"},
    {"CrAfterTheDot", "a\r\n.\r\r\n.\r\n"},
    {"EmptyLastLine", "a\r\n\r\n.\r\n"},
    {"Headers", "From: a\r\nContent-Type: text/plain\r\n\r\n..body\r\n.\r\n"},
    {"HeadersWithMimeVersion", "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nb\r\n.\r\n"},
};

class UnstufferRows : public UnstufferTest, public ::testing::WithParamInterface<Row> {};

TEST_P(UnstufferRows, AtEverySplitPointAndByteByByte) {
  const std::string& input = GetParam().input;
  // The cast gives both list elements one type; a bare nullptr beside a function pointer would not
  // compile here.
  for (const ChunkFixup fixup : {static_cast<ChunkFixup>(nullptr), &AddMimeVersion}) {
    const std::string expected = Whole(input, fixup);
    EXPECT_EQ(Pieces(input, fixup, {}), expected) << "whole";
    EXPECT_EQ(ByteByByte(input, fixup), expected) << "byte by byte";
    for (size_t split = 1; split < input.size(); ++split) {
      const std::string got = Pieces(input, fixup, {split});
      ASSERT_EQ(got, expected) << "split at " << split << ": " << FirstDifference(expected, got);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UnstufferRows, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Every sequence the scan knows around the first and second block ends (the
// first block is fixed up and may grow by 19 bytes), the pieces cut just
// around the sequence.
TEST_F(UnstufferTest, SequencesAroundBlockEndsInPieces) {
  const std::vector<std::string> sequences = {"\r\n..x",  "\r\n.\r\n", "\r\n.x",    "\r\nx",
                                              "\r\r\n..", "\r\n...",   "\r\n..\r\n"};
  for (const bool fixup : {false, true}) {
    const ChunkFixup fix = fixup ? &AddMimeVersion : nullptr;
    // The From line matters: the fix-up inserts in front of a "\r\nContent-Type:", which needs a
    // line before it.
    const std::string header = fixup ? "From: a\r\nContent-Type: text/plain\r\n" : "";
    for (const size_t end : {kBlock, 2 * kBlock}) {
      // Start offsets run from six bytes before the block end to two after. At end - 3, "\r\n..x"
      // has its first dot as the last byte of one block and its second dot as the first byte of
      // the next.
      for (size_t at = end - 6; at <= end + 2; ++at) {
        for (const std::string& sequence : sequences) {
          // The filler is shortened by the header, so the sequence starts at source offset `at`
          // with or without the fix-up.
          const std::string input =
              header + Filler(at - header.size()) + sequence + "tail\r\n..\r\n" + "\r\n.\r\n";
          const std::string expected = Whole(input, fix);
          for (size_t cut = at - 2; cut <= at + sequence.size() + 1; ++cut) {
            const std::string got = Pieces(input, fix, {cut});
            ASSERT_EQ(got, expected) << "fixup " << fixup << " at " << at << " cut " << cut << "\n"
                                     << FirstDifference(expected, got);
          }
          // Cuts one byte apart deliver the CR, the LF and the byte after them each in its own
          // Feed.
          ASSERT_EQ(Pieces(input, fix, {at - 1, at, at + 1, at + 2, at + 3}), expected);
        }
      }
    }
  }
}

TEST_F(UnstufferTest, FixupSeesTheFirstBlockOnceAndNothingOfAnEmptySource) {
  // The probe's counters are static and outlive a run, so they are reset before each one.
  FixupProbe::calls = 0;
  // No cut falls on the block end, so a length of exactly kBlock shows that the fix-up gets a full
  // block, not a piece.
  Pieces(Filler(3 * kBlock + 10), FixupProbe::Fixup, {100, kBlock - 1, kBlock + 5});
  EXPECT_EQ(FixupProbe::calls, 1u);
  EXPECT_EQ(FixupProbe::lastLength, kBlock);
  FixupProbe::calls = 0;
  Pieces("abc\r\n.\r\n", FixupProbe::Fixup, {2});
  EXPECT_EQ(FixupProbe::calls, 1u);
  // All 8 bytes arrive in one call although they were fed as 2 and 6: a short source is gathered
  // before the fix-up sees it.
  EXPECT_EQ(FixupProbe::lastLength, 8u);
  FixupProbe::calls = 0;
  Pieces("", FixupProbe::Fixup, {});
  EXPECT_EQ(FixupProbe::calls, 0u);
}

// What the destination held is overwritten and cut, never shown: whether it
// was shorter or longer than the plain form.
TEST_F(UnstufferTest, WhatTheDestinationHeldIsOverwrittenAndCut) {
  const std::string input = Filler(2 * kBlock) + "\r\n..x\r\n.\r\n";
  const std::string expected = Whole(input, nullptr);
  // Covers an empty destination, a shorter one, one of exactly the final size and one that must be
  // cut.
  for (const size_t previous : {size_t{0}, size_t{3}, expected.size(), 5 * kBlock}) {
    EXPECT_EQ(Pieces(input, nullptr, {100}, std::string(previous, 'p')), expected) << previous;
  }
  EXPECT_EQ(Pieces("ab\r\n.\r\n", nullptr, {}, "old content that is longer"), "ab");
}

TEST_F(UnstufferTest, AFailedWriteFailsTheUnstuffer) {
  ScopedObject destination(host.NewTempIo());
  MessageUnstuffer unstuffer;
  ASSERT_EQ(unstuffer.Begin(destination, nullptr), ERR_OK);
  // More than two blocks, so that Feed itself has to write and meets the fault before Finish.
  const std::string body = Filler(2 * kBlock) + "\r\n..x" + Filler(kBlock);
  host.Faults().FailNth(HostOp::kWriteAt, 1, ERR_NOT_AVAILABLE);
  EXPECT_EQ(unstuffer.Feed(Bytes(body), Length(body)), ERR_NOT_AVAILABLE);
  EXPECT_TRUE(unstuffer.Failed());
  // The first error sticks: later calls to Feed and Finish return the same code.
  EXPECT_EQ(unstuffer.Feed(Bytes("more"), 4), ERR_NOT_AVAILABLE);
  EXPECT_EQ(unstuffer.Finish(), ERR_NOT_AVAILABLE);
}

TEST_F(UnstufferTest, AFailedFinalSizeIsReported) {
  ScopedObject destination(NewIoWith(host, "old content that is longer"));
  MessageUnstuffer unstuffer;
  ASSERT_EQ(unstuffer.Begin(destination, nullptr), ERR_OK);
  EXPECT_EQ(unstuffer.Feed(Bytes("ab\r\n.\r\n"), 7), ERR_OK);
  // Armed only after Feed has succeeded, so the error has to come out of Finish.
  host.Faults().FailNth(HostOp::kSetSize, 1, ERR_NOT_AVAILABLE);
  EXPECT_EQ(unstuffer.Finish(), ERR_NOT_AVAILABLE);
  EXPECT_TRUE(unstuffer.Failed());
}

TEST_F(UnstufferTest, ANullDestinationIsRefused) {
  MessageUnstuffer unstuffer;
  EXPECT_EQ(unstuffer.Begin(nullptr, nullptr), ERR_BAD_POINTER);
  EXPECT_TRUE(unstuffer.Failed());
}

TEST_F(UnstufferTest, NothingIsFedBeforeBegin) {
  MessageUnstuffer unstuffer;
  // A new unstuffer counts as failed until Begin succeeds. The calls below only have to fail; no
  // particular code is required.
  EXPECT_TRUE(unstuffer.Failed());
  EXPECT_TRUE(HostFailed(unstuffer.Feed(Bytes("x"), 1)));
  EXPECT_TRUE(HostFailed(unstuffer.Finish()));
}

}  // namespace
