#include "analysis/keyword_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using Column = KeywordTable::Column;

struct PositionRow {
  uint32_t position;
  std::string_view client;
  std::string_view server;
  uint32_t flag;
};

// The whole table, position by position.
constexpr PositionRow kRows[] = {
    {0, "USER", "", 0x0001},  {1, "PASS", "", 0x8000},  {2, "QUIT", "", 0x0002},
    {3, "STAT", "", 0x0004},  {4, "LIST", "", 0x0008},  {5, "RETR", "", 0x0010},
    {6, "DELE", "", 0x0020},  {7, "NOOP", "", 0x0040},  {8, "RSET", "", 0x0080},
    {9, "APOP", "", 0x0100},  {10, "TOP", "", 0x0200},  {11, "UIDL", "", 0x0400},
    {12, "CAPA", "", 0x0800}, {13, "AUTH", "", 0x1000}, {14, "", "+OK", 0x2000},
    {15, "", "-ERR", 0x4000}, {16, "", "", 0},
};

TEST(KeywordTableTest, HoldsSeventeenPositions) {
  ASSERT_EQ(KeywordTable::kPositions, std::size(kRows));
  for (const PositionRow& row : kRows) {
    SCOPED_TRACE(row.position);
    EXPECT_EQ(kKeywordTable.Keyword(Column::kClient, row.position), row.client);
    EXPECT_EQ(kKeywordTable.Keyword(Column::kServer, row.position), row.server);
    EXPECT_EQ(kKeywordTable.Flag(row.position), row.flag);
  }
  EXPECT_TRUE(kKeywordTable.Keyword(Column::kClient, 17).empty());
  EXPECT_EQ(kKeywordTable.Flag(17), 0u);
}

TEST(KeywordTableTest, FlagBitsAreDistinctSingleBits) {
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

class KeywordMatchTest : public ::testing::TestWithParam<MatchRow> {};

TEST_P(KeywordMatchTest, MatchesTheFirstKeywordThatBeginsTheContent) {
  const MatchRow& row = GetParam();
  // The content is followed by a zero byte, as in a peek buffer.
  const std::string held(row.content);
  EXPECT_EQ(kKeywordTable.Match(row.column, reinterpret_cast<const uint8_t*>(held.c_str()),
                                static_cast<uint32_t>(held.size())),
            row.flag);
}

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
  EXPECT_EQ(kKeywordTable.Match(Column::kClient, nullptr, 4), 0u);
}

}  // namespace
