// The client command watcher: STLS lines taken out, CAPA and USER lines
// noticed, everything else passed on unchanged, whatever the chunks.
#include "net/client_command_watcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor_test {
namespace {

using net::ClientCommandWatcher;
using Kind = ClientCommandWatcher::Step::Kind;

struct Case {
  const char* name;
  std::string input;
  // What was forwarded, with <CAPA> where the watcher reported a CAPA line
  // and <STLS> where it took a STLS line out, <USER name> where it
  // reported a USER line's name.
  std::string transcript;
};

const Case kCases[] = {
    {"STLS alone", "STLS\r\n", "<STLS>"},
    {"STLS in lower case with blanks", "stls  \t\r\n", "<STLS>"},
    {"STLS with a bare line feed", "STLS\n", "<STLS>"},
    {"STLS between other commands", "USER a\r\nSTLS\r\nPASS b\r\n",
     "USER a\r<USER a>\n<STLS>PASS b\r\n"},
    {"CAPA", "CAPA\r\n", "CAPA\r<CAPA>\n"},
    {"capa in lower case", "capa \r\n", "capa \r<CAPA>\n"},
    {"CAPA then STLS", "CAPA\r\nSTLS\r\n", "CAPA\r<CAPA>\n<STLS>"},
    {"not STLS: an argument", "STLS x\r\n", "STLS x\r\n"},
    {"not STLS: a longer word", "STLSX\r\n", "STLSX\r\n"},
    {"not STLS: a prefix", "STL\r\n", "STL\r\n"},
    {"not STLS: not at the line start", " STLS\r\n", " STLS\r\n"},
    {"not STLS: a carriage return inside", "STLS\r \r\n", "STLS\r \r\n"},
    {"not CAPA: an argument", "CAPA x\r\n", "CAPA x\r\n"},
    {"not CAPA: a longer word", "CAPAB\r\n", "CAPAB\r\n"},
    {"USER: the name as sent, blanks around it left out", "user \t Al.Ice@x  \r\n",
     "user \t Al.Ice@x  \r<USER Al.Ice@x>\n"},
    {"USER with a bare line feed", "USER b\n", "USER b<USER b>\n"},
    {"USER: the last one counts, each is told", "USER a\r\nUSER b\r\n",
     "USER a\r<USER a>\nUSER b\r<USER b>\n"},
    {"USER: the longest name", "USER " + std::string(256, 'n') + "\r\n",
     "USER " + std::string(256, 'n') + "\r<USER " + std::string(256, 'n') + ">\n"},
    {"not USER: a longer name is not told", "USER " + std::string(257, 'n') + "\r\n",
     "USER " + std::string(257, 'n') + "\r\n"},
    {"not USER: no name", "USER \r\nUSER\r\n", "USER \r\nUSER\r\n"},
    {"not USER: a longer word", "USERS a\r\n", "USERS a\r\n"},
    {"other commands pass", "STAT\r\nRETR 1\r\nQUIT\r\n", "STAT\r\nRETR 1\r\nQUIT\r\n"},
    {"an empty line", "\r\n\n", "\r\n\n"},
    {"an unfinished line is passed once it cannot be STLS", "RETR 1", "RETR 1"},
    {"an unfinished STLS is held", "STLS", ""},
    {"a long blank tail is no STLS", "STLS" + std::string(70, ' ') + "\r\n",
     "STLS" + std::string(70, ' ') + "\r\n"},
};

std::string Watched(const std::vector<std::string>& pieces) {
  ClientCommandWatcher watcher;
  std::string transcript;
  for (const std::string& piece : pieces) {
    std::vector<ClientCommandWatcher::Step> steps;
    watcher.Feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), &steps);
    for (const ClientCommandWatcher::Step& step : steps) {
      switch (step.kind) {
        case Kind::kForward:
          EXPECT_FALSE(step.bytes.empty());
          transcript += step.bytes;
          break;
        case Kind::kCapaSent:
          transcript += "<CAPA>";
          break;
        case Kind::kAnswerStls:
          transcript += "<STLS>";
          break;
        case Kind::kUserSent:
          transcript += "<USER " + step.bytes + ">";
          break;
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
  watcher.Feed(reinterpret_cast<const uint8_t*>(start.data()), start.size(), &steps);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(watcher.Held(), 2u);
  const std::string rest = "AT\r\n";
  watcher.Feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), &steps);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].kind, Kind::kForward);
  EXPECT_EQ(steps[0].bytes, "STAT\r\n");
  EXPECT_EQ(watcher.Held(), 0u);
}

}  // namespace
}  // namespace monitor_test
