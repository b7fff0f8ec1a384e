#include "protocol/message_end_scanner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace pop3;  // the plug-in under test

namespace {

// Where the first lone dot line ends, found the slow way: the position just
// past ".\r\n" at the start or past "\r\n.\r\n" anywhere; 0 when there is none.
size_t ModelEnd(std::string_view stream) {
  if (stream.substr(0, 3) == ".\r\n") return 3;
  const size_t at = stream.find("\r\n.\r\n");
  return at == std::string_view::npos ? 0 : at + 5;
}

// Feeds `chunks` in order; the end's position in the whole stream, or 0.
size_t ScanChunks(const std::vector<std::string_view>& chunks) {
  MessageEndScanner scanner;
  size_t offset = 0;
  for (std::string_view chunk : chunks) {
    const uint32_t end = scanner.Feed(reinterpret_cast<const uint8_t*>(chunk.data()),
                                      static_cast<uint32_t>(chunk.size()));
    if (end != 0) {
      EXPECT_LE(end, chunk.size());
      return offset + end;
    }
    offset += chunk.size();
  }
  return 0;
}

struct EndCase {
  const char* name;
  std::string stream;
  size_t end;  // just past the dot line's LF; 0: no end
};
void PrintTo(const EndCase& row, std::ostream* os) { *os << row.name; }

const EndCase kEndCases[] = {
    {"Empty", "", 0},
    {"DotLineAtTheStart", ".\r\n", 3},
    {"DotLineAtTheStartThenMore", ".\r\nmore", 3},
    {"Terminator", "a\r\n.\r\n", 6},
    {"TerminatorThenMore", "a\r\n.\r\n+OK\r\n", 6},
    {"OnlyTheFirstCounts", "a\r\n.\r\nb\r\n.\r\n", 6},
    {"EmptyLineThenDot", "\r\n\r\n.\r\n", 7},
    {"LongLines", std::string(5000, 'x') + "\r\n" + std::string(70000, 'y') + "\r\n.\r\n", 75007},
    // No end.
    {"NoLineBreakBeforeTheDot", "a.\r\n", 0},
    {"StuffedDotLine", "a\r\n..\r\nb", 0},
    {"DotThenText", "a\r\n.x\r\n", 0},
    {"LoneLfBeforeTheDot", "a\n.\r\n", 0},
    {"LoneLfAfterTheDot", "a\r\n.\n", 0},
    {"CrCrBeforeTheLf", "a\r\n.\r\r\n", 0},
    {"UnfinishedTerminator", "a\r\n.\r", 0},
    {"DotAtTheStartWithoutCrLf", ".\n", 0},
    // A CR run before the line break still makes a line start.
    {"CrRunBeforeTheLineBreak", "a\r\r\r\n.\r\n", 8},
    // After a CR that ends nothing, a new line break begins.
    {"CrAfterTheDot", "a\r\n.\r\r\n.\r\n", 10},
    {"StuffedThenTerminator", "a\r\n..\r\n.\r\n", 10},
};

class EndCases : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndCases, Whole) {
  EXPECT_EQ(ScanChunks({GetParam().stream}), GetParam().end);
  EXPECT_EQ(ModelEnd(GetParam().stream), GetParam().end);  // the table agrees with the model
}

TEST_P(EndCases, ByteByByte) {
  const std::string_view stream = GetParam().stream;
  std::vector<std::string_view> chunks;
  for (size_t i = 0; i < stream.size(); ++i) chunks.push_back(stream.substr(i, 1));
  EXPECT_EQ(ScanChunks(chunks), GetParam().end);
}

TEST_P(EndCases, AtEverySplitPoint) {
  const std::string_view stream = GetParam().stream;
  if (stream.size() > 100) {
    // Only the splits near each CR and LF matter in a long stream.
    for (size_t i = 0; i < stream.size(); ++i) {
      if (stream[i] != '\r' && stream[i] != '\n' && stream[i] != '.') continue;
      for (size_t split = i > 6 ? i - 6 : 1; split < stream.size() && split <= i + 6; ++split) {
        EXPECT_EQ(ScanChunks({stream.substr(0, split), stream.substr(split)}), GetParam().end)
            << "split at " << split;
      }
    }
    return;
  }
  for (size_t split = 1; split < stream.size(); ++split) {
    EXPECT_EQ(ScanChunks({stream.substr(0, split), stream.substr(split)}), GetParam().end)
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
  for (int round = 0; round < 3000; ++round) {
    std::string stream;
    const size_t size = random() % 60;
    for (size_t i = 0; i < size; ++i) stream += alphabet[random() % 4];
    std::vector<std::string_view> chunks;
    for (size_t at = 0; at < stream.size();) {
      const size_t piece = std::min<size_t>(1 + random() % 12, stream.size() - at);
      chunks.push_back(std::string_view(stream).substr(at, piece));
      at += piece;
    }
    ASSERT_EQ(ScanChunks(chunks), ModelEnd(stream)) << "round " << round;
  }
}

}  // namespace
