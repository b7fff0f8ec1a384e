// The client command watcher: lines whose command word is STLS (as the
// dialogue model reads a command) come out whole, everything else is passed
// on unchanged, whatever the chunks.
#include "net/client_command_watcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor_test {
namespace {

using net::ClientCommandWatcher;
using Kind = ClientCommandWatcher::Step::Kind;

// Feeds client command streams to the watcher and writes its steps down as one transcript, in
// which markers stand among the forwarded bytes. The order of reports and bytes is thereby
// compared along with the bytes themselves. The same table is run whole, cut in two at every place
// and byte by byte, with a new watcher each time. The last test looks at the separate steps and at
// the count of held bytes, which a transcript cannot show.
struct Case {
  const char* name;
  std::string input;
  // What was forwarded, with each line that may be STLS in <...>, and
  // <TOO LONG> where a STLS line went on too long.
  std::string transcript;
};

const Case kCases[] = {
    {"STLS alone", "STLS\r\n", "<STLS\r\n>"},
    {"STLS in lower case with blanks", "stls  \t\r\n", "<stls  \t\r\n>"},
    {"STLS with a bare line feed", "STLS\n", "<STLS\n>"},
    {"STLS between other commands", "USER a\r\nSTLS\r\nPASS b\r\n",
     "USER a\r\n<STLS\r\n>PASS b\r\n"},
    {"STLS with an argument is STLS all the same", "STLS x\r\n", "<STLS x\r\n>"},
    {"STLS twice", "STLS\r\nSTLS\r\n", "<STLS\r\n><STLS\r\n>"},
    {"CAPA is no concern of the watcher", "CAPA\r\nSTLS\r\n", "CAPA\r\n<STLS\r\n>"},
    {"not STLS: a longer word", "STLSX\r\n", "STLSX\r\n"},
    {"not STLS: a prefix", "STL\r\n", "STL\r\n"},
    {"not STLS: not at the line start", " STLS\r\n", " STLS\r\n"},
    {"other commands pass", "STAT\r\nRETR 1\r\nQUIT\r\n", "STAT\r\nRETR 1\r\nQUIT\r\n"},
    {"an empty line", "\r\n\n", "\r\n\n"},
    {"an unfinished line is passed once its word has ended", "RETR 1", "RETR 1"},
    {"an unfinished STLS is held", "STLS", ""},
    {"a long blank tail is still STLS", "STLS" + std::string(70, ' ') + "\r\n",
     "<STLS" + std::string(70, ' ') + "\r\n>"},
    {"a STLS line that does not end", "STLS " + std::string(1100, 'x'), "<TOO LONG>"},
    {"a long word that is no command", std::string(40, 'A') + "\r\n",
     std::string(40, 'A') + "\r\n"},
};

std::string Watched(const std::vector<std::string>& pieces) {
  ClientCommandWatcher watcher;
  std::string transcript;
  bool stopped = false;
  for (const std::string& piece : pieces) {
    size_t done = 0;
    while (done < piece.size() && !stopped) {
      std::vector<ClientCommandWatcher::Step> steps;
      const size_t took = watcher.Feed(reinterpret_cast<const uint8_t*>(piece.data()) + done,
                                       piece.size() - done, &steps);
      EXPECT_GT(took, 0u);
      done += took;
      for (const ClientCommandWatcher::Step& step : steps) {
        switch (step.kind) {
          case Kind::kForward:
            EXPECT_FALSE(step.bytes.empty());
            transcript += step.bytes;
            break;
          case Kind::kMayBeStls:
            transcript += "<" + step.bytes + ">";
            break;
          case Kind::kTooLong:
            transcript += "<TOO LONG>";
            stopped = true;
            break;
        }
      }
    }
  }
  return transcript;
}

TEST(ClientCommandWatcherTest, WholeInput) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Watched({c.input}), c.transcript);
  }
}

TEST(ClientCommandWatcherTest, EverySplitPoint) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      EXPECT_EQ(Watched({c.input.substr(0, cut), c.input.substr(cut)}), c.transcript)
          << "cut at " << cut;
    }
  }
}

TEST(ClientCommandWatcherTest, ByteByByte) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bytes;
    for (char ch : c.input) {
      bytes.emplace_back(1, ch);
    }
    EXPECT_EQ(Watched(bytes), c.transcript);
  }
}

TEST(ClientCommandWatcherTest, HoldsOnlyWhatMayBecomeStls) {
  ClientCommandWatcher watcher;
  std::vector<ClientCommandWatcher::Step> steps;
  const std::string start = "ST";
  EXPECT_EQ(watcher.Feed(reinterpret_cast<const uint8_t*>(start.data()), start.size(), &steps), 2u);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(watcher.Held(), 2u);
  const std::string rest = "AT\r\n";
  watcher.Feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), &steps);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].kind, Kind::kForward);
  EXPECT_EQ(steps[0].bytes, "STAT\r\n");
  EXPECT_EQ(watcher.Held(), 0u);
}

TEST(ClientCommandWatcherTest, StopsAfterAStlsLine) {
  ClientCommandWatcher watcher;
  std::vector<ClientCommandWatcher::Step> steps;
  const std::string input = "NOOP\r\nSTLS\r\nQUIT\r\n";
  EXPECT_EQ(watcher.Feed(reinterpret_cast<const uint8_t*>(input.data()), input.size(), &steps),
            12u);  // the caller decides on the STLS line before QUIT is looked at
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].kind, Kind::kMayBeStls);
}

}  // namespace
}  // namespace monitor_test
