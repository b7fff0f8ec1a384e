/*
 * Checks the keyword table from two sides: its sixteen flag values, and the lookup that turns the
 * start of some content into one of them. The lookup rows name a column for the sending side, the
 * content and the expected flag, with 0 for no match. The tests share no state of their own, so
 * their order does not matter.
 */
#include "analysis/keyword_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace pop3;  // the plug-in under test

namespace {

using Column = KeywordTable::Column;

TEST(KeywordTableTest, FlagBitsAreDistinctSingleBits) {
  // Clearing the lowest set bit with `flag & (flag - 1)` gives 0 for a single bit, but also for 0.
  // The last check closes that gap: sixteen flags of at most one bit reach 0xffff only if each
  // brings a new one.
  uint32_t seen = 0;
  for (uint32_t position = 0; position < 16; ++position) {
    const uint32_t flag = kKeywordTable.Flag(position);
    EXPECT_EQ(flag & (flag - 1), 0u) << position;
    EXPECT_EQ(seen & flag, 0u) << position;
    seen |= flag;
  }
  EXPECT_EQ(seen, 0xffffu);
}

struct MatchRow {
  const char* name;
  Column column;
  std::string_view content;
  uint32_t flag;
};
void PrintTo(const MatchRow& row, std::ostream* os) { *os << row.name; }

class KeywordMatchTest : public ::testing::TestWithParam<MatchRow> {};

TEST_P(KeywordMatchTest, MatchesTheFirstKeywordThatBeginsTheContent) {
  const MatchRow& row = GetParam();
  // The content is followed by a zero byte, as in a peek buffer.
  const std::string held(row.content);
  EXPECT_EQ(kKeywordTable.Match(row.column, reinterpret_cast<const uint8_t*>(held.c_str()),
                                static_cast<uint32_t>(held.size())),
            row.flag);
}

// A match needs the whole keyword and looks no further: "USERX" gives USER's 0x0001, while "US"
// and "RET" give 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeywordMatchTest,
    ::testing::Values(MatchRow{"User", Column::kClient, "USER bob\r\n", 0x0001},
                      MatchRow{"Pass", Column::kClient, "PASS x\r\n", 0x8000},
                      MatchRow{"Top", Column::kClient, "TOP 1 10\r\n", 0x0200},
                      MatchRow{"NothingAfterTheKeywordRequired", Column::kClient, "USERX", 0x0001},
                      MatchRow{"StatusMatchesStat", Column::kClient, "STATUS", 0x0004},
                      MatchRow{"ExactKeywordOnly", Column::kClient, "QUIT", 0x0002},
                      MatchRow{"ShorterThanTheKeyword", Column::kClient, "US", 0},
                      MatchRow{"ThreeOfFourLetters", Column::kClient, "RET", 0},
                      MatchRow{"OnlyTheStartCounts", Column::kClient, " USER", 0},
                      // Matching is on upper-cased content; the scan upper-cases first.
                      MatchRow{"LowerCaseIsNotUpperCased", Column::kClient, "user", 0},
                      MatchRow{"ServerKeywordInClientColumn", Column::kClient, "+OK ready", 0},
                      MatchRow{"Ok", Column::kServer, "+OK POP3 ready\r\n", 0x2000},
                      MatchRow{"Err", Column::kServer, "-ERR no\r\n", 0x4000},
                      MatchRow{"ClientKeywordInServerColumn", Column::kServer, "USER", 0},
                      MatchRow{"PlusOAlone", Column::kServer, "+O", 0},
                      MatchRow{"Empty", Column::kServer, "", 0}),
    [](const ::testing::TestParamInfo<MatchRow>& row) { return std::string(row.param.name); });

TEST(KeywordTableTest, NullContentMatchesNothing) {
  // The length of 4 claims content, so the null pointer alone has to give 0.
  EXPECT_EQ(kKeywordTable.Match(Column::kClient, nullptr, 4), 0u);
}

}  // namespace
