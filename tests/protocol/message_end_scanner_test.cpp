#include "protocol/message_end_scanner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace pop3;  // the plug-in under test

namespace {

uint32_t Length(std::string_view text) { return static_cast<uint32_t>(text.size()); }

// What a scan of a whole stream finds: where the body ends (just past the
// dot line's LF; 0: no end), or that an ambiguous dot line came first.
struct Found {
  size_t end = 0;
  bool ambiguous = false;
  bool operator==(const Found&) const = default;
};
void PrintTo(const Found& found, std::ostream* os) {
  *os << (found.ambiguous ? "ambiguous" : "end " + std::to_string(found.end));
}

// The dot-line policy, the slow way: line breaks are CR LF, a bare LF, and a
// CR followed by anything but LF; the first lone dot between the stream's
// start or a break and a break decides. Both breaks CR LF (or the start
// before): the end; any other: ambiguous. A CR at the stream's end is no
// break yet.
Found Model(std::string_view s) {
  for (size_t p = 0; p < s.size(); ++p) {
    if (s[p] != '.') continue;
    const bool afterBreak = p == 0 || s[p - 1] == '\n' || s[p - 1] == '\r';
    if (!afterBreak || p + 1 >= s.size()) continue;
    const bool strictBefore = p == 0 || (p >= 2 && s[p - 2] == '\r' && s[p - 1] == '\n');
    if (s[p + 1] == '\n') return {0, true};
    if (s[p + 1] != '\r') continue;
    if (p + 2 >= s.size()) return {};  // ".\r" at the end: not decided yet
    if (s[p + 2] == '\n' && strictBefore) return {p + 3, false};
    return {0, true};
  }
  return {};
}

// Feeds `chunks` in order: what the scanner found in the whole stream.
Found ScanChunks(const std::vector<std::string_view>& chunks) {
  MessageEndScanner scanner;
  size_t offset = 0;
  for (std::string_view chunk : chunks) {
    const uint32_t end = scanner.Feed(reinterpret_cast<const uint8_t*>(chunk.data()),
                                      static_cast<uint32_t>(chunk.size()));
    if (end != 0) {
      EXPECT_LE(end, chunk.size());
      EXPECT_FALSE(scanner.Ambiguous());
      return {offset + end, false};
    }
    if (scanner.Ambiguous()) return {0, true};
    offset += chunk.size();
  }
  return {};
}

struct EndCase {
  const char* name;
  std::string stream;
  Found found;
};
void PrintTo(const EndCase& row, std::ostream* os) { *os << row.name; }

constexpr Found kAmbiguous{0, true};

const EndCase kEndCases[] = {
    {"Empty", "", {}},
    {"DotLineAtTheStart", ".\r\n", {3}},
    {"DotLineAtTheStartThenMore", ".\r\nmore", {3}},
    {"Terminator", "a\r\n.\r\n", {6}},
    {"TerminatorThenMore", "a\r\n.\r\n+OK\r\n", {6}},
    {"OnlyTheFirstCounts", "a\r\n.\r\nb\r\n.\r\n", {6}},
    {"EmptyLineThenDot", "\r\n\r\n.\r\n", {7}},
    {"LongLines", std::string(5000, 'x') + "\r\n" + std::string(70000, 'y') + "\r\n.\r\n", {75007}},
    // A CR run before the line break: bare CRs, then CR LF before the dot.
    {"CrRunBeforeTheLineBreak", "a\r\r\r\n.\r\n", {8}},
    {"StuffedThenTerminator", "a\r\n..\r\n.\r\n", {10}},
    // Honest mail with bare LFs and CRs that stand before no lone dot.
    {"BareLfInsideABody", "a\nb\r\n.\r\n", {8}},
    {"BareLfBeforeADottedLine", "a\n.b\r\n.\r\n", {9}},
    {"BareLfBeforeAStuffedLine", "a\n..b\r\n.\r\n", {10}},
    {"BareCrInsideALine", "a\rb\r\n.\r\n", {8}},
    {"BareLfLines", "a\n\nb\n\r\n.\r\n", {10}},
    // No end.
    {"NoLineBreakBeforeTheDot", "a.\r\n", {}},
    {"StuffedDotLine", "a\r\n..\r\nb", {}},
    {"DotThenText", "a\r\n.x\r\n", {}},
    {"UnfinishedTerminator", "a\r\n.\r", {}},
    // Ambiguous: an LF-tolerant reader (or one that ends lines at a bare CR)
    // ends the body where this rule does not.
    {"LfOnlyDotLine", "a\n.\n+OK smuggled\r\n.\r\n", kAmbiguous},
    {"DotLineAfterABareLf", "a\n.\r\n", kAmbiguous},
    {"DotLineEndedByABareLf", "a\r\n.\n", kAmbiguous},
    {"DotAtTheStartEndedByABareLf", ".\n", kAmbiguous},
    {"CrDotLf", "a\r.\n", kAmbiguous},
    {"CrDotCrLf", "a\r.\r\n", kAmbiguous},
    {"DotLineEndedByABareCr", "a\r\n.\rb", kAmbiguous},
    {"CrCrBeforeTheLf", "a\r\n.\r\r\n", kAmbiguous},
    {"CrAfterTheDot", "a\r\n.\r\r\n.\r\n", kAmbiguous},
    {"AmbiguousBeforeARealEnd", "a\n.\nb\r\n.\r\n", kAmbiguous},
};

class EndCases : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndCases, Whole) {
  EXPECT_EQ(ScanChunks({GetParam().stream}), GetParam().found);
  EXPECT_EQ(Model(GetParam().stream), GetParam().found);  // the table agrees with the model
}

TEST_P(EndCases, ByteByByte) {
  const std::string_view stream = GetParam().stream;
  std::vector<std::string_view> chunks;
  for (size_t i = 0; i < stream.size(); ++i) chunks.push_back(stream.substr(i, 1));
  EXPECT_EQ(ScanChunks(chunks), GetParam().found);
}

TEST_P(EndCases, AtEverySplitPoint) {
  const std::string_view stream = GetParam().stream;
  if (stream.size() > 100) {
    // Only the splits near each CR and LF matter in a long stream.
    for (size_t i = 0; i < stream.size(); ++i) {
      if (stream[i] != '\r' && stream[i] != '\n' && stream[i] != '.') continue;
      for (size_t split = i > 6 ? i - 6 : 1; split < stream.size() && split <= i + 6; ++split) {
        EXPECT_EQ(ScanChunks({stream.substr(0, split), stream.substr(split)}), GetParam().found)
            << "split at " << split;
      }
    }
    return;
  }
  for (size_t split = 1; split < stream.size(); ++split) {
    EXPECT_EQ(ScanChunks({stream.substr(0, split), stream.substr(split)}), GetParam().found)
        << "split at " << split;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, EndCases, ::testing::ValuesIn(kEndCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(MessageEndScannerTest, EmptyPiecesChangeNothing) {
  MessageEndScanner scanner;
  const std::string_view first = "a\r\n.";
  EXPECT_EQ(scanner.Feed(reinterpret_cast<const uint8_t*>(first.data()), 4), 0u);
  EXPECT_EQ(scanner.Feed(nullptr, 0), 0u);
  const std::string_view second = "\r\n";
  EXPECT_EQ(scanner.Feed(reinterpret_cast<const uint8_t*>(second.data()), 2), 2u);
}

TEST(MessageEndScannerTest, ResetStartsAtALineStart) {
  MessageEndScanner scanner;
  const std::string_view text = "abc";
  EXPECT_EQ(scanner.Feed(reinterpret_cast<const uint8_t*>(text.data()), 3), 0u);
  scanner.Reset();
  const std::string_view dot = ".\r\n";
  EXPECT_EQ(scanner.Feed(reinterpret_cast<const uint8_t*>(dot.data()), 3), 3u);
}

// Seeded random streams over the bytes that matter, cut into random pieces,
// against the model.
TEST(MessageEndScannerTest, RandomStreamsInRandomPieces) {
  std::mt19937 random(20240611);
  const char alphabet[] = {'\r', '\n', '.', 'x'};
  for (int round = 0; round < 6000; ++round) {
    std::string stream;
    const size_t size = random() % 60;
    for (size_t i = 0; i < size; ++i) stream += alphabet[random() % 4];
    std::vector<std::string_view> chunks;
    for (size_t at = 0; at < stream.size();) {
      const size_t piece = std::min<size_t>(1 + random() % 12, stream.size() - at);
      chunks.push_back(std::string_view(stream).substr(at, piece));
      at += piece;
    }
    ASSERT_EQ(ScanChunks(chunks), Model(stream)) << "round " << round;
  }
}

TEST(MessageEndScannerTest, AmbiguityStaysUntilReset) {
  MessageEndScanner scanner;
  const std::string_view text = "a\n.\n.\r\n\r\n.\r\n";
  EXPECT_EQ(scanner.Feed(reinterpret_cast<const uint8_t*>(text.data()), Length(text)), 0u);
  EXPECT_TRUE(scanner.Ambiguous());
  const std::string_view end = "\r\n.\r\n";
  EXPECT_EQ(scanner.Feed(reinterpret_cast<const uint8_t*>(end.data()), Length(end)), 0u);
  EXPECT_TRUE(scanner.Ambiguous());
  scanner.Reset();
  EXPECT_FALSE(scanner.Ambiguous());
  EXPECT_EQ(scanner.Feed(reinterpret_cast<const uint8_t*>(end.data() + 2), 3), 3u);
}

}  // namespace
