// What the host side asks of the dialogue model: which command a client line
// is (CommandOf, LastLine), and server bytes taken one answer part at a time
// (RelayedServerPart), as the host's client-facing view uses them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/pop3_dialogue.h"

namespace {

using pop3::Pop3Dialogue;
using Command = Pop3Dialogue::Command;
using Expect = Pop3Dialogue::Expect;

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

TEST(DialogueHostViewTest, CommandOfReadsALinesCommandWord) {
  const struct {
    std::string line;
    bool complete;
    std::optional<Command> command;
  } kRows[] = {
      {"", false, std::nullopt},
      {"ST", false, std::nullopt},
      {"STLS", false, std::nullopt},  // "STLSX" may follow
      {"STLS\r", false, std::nullopt},
      {"STLS ", false, Command::kStls},
      {"STLS\r\n", true, Command::kStls},
      {"stls \t\r\n", true, Command::kStls},
      {"STLS x\r\n", true, Command::kStls},
      {"STLSX\r\n", true, Command::kOther},
      {"STL\n", true, Command::kOther},
      {" STLS\r\n", true, Command::kOther},
      {"CAPA\r\n", true, Command::kCapa},
      {"RETR 1", false, Command::kRetr},
      {"top 1 0\r\n", true, Command::kTop},
      {"AUTH PLAIN", false, Command::kAuth},
      {std::string(16, 'A'), false, Command::kOther},  // longer than any command word
      {"\r\n", true, Command::kOther},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(Pop3Dialogue::CommandOf(Bytes(row.line), static_cast<uint32_t>(row.line.size()),
                                      row.complete),
              row.command);
  }
}

TEST(DialogueHostViewTest, LastLineIsWhatClientSentTookTheLineFor) {
  Pop3Dialogue dialogue;
  EXPECT_EQ(dialogue.LastLine(), Command::kOther);
  for (std::string_view line : {"STLS\r\n", "capa\r\n", "RETR 1\r\n", "XTND\r\n"}) {
    ASSERT_TRUE(dialogue.ClientSent(Bytes(line), static_cast<uint32_t>(line.size())));
    EXPECT_EQ(dialogue.LastLine(),
              *Pop3Dialogue::CommandOf(Bytes(line), static_cast<uint32_t>(line.size()), true))
        << line;
  }
  // Inside an SASL exchange a line is no command, whatever it reads.
  ASSERT_TRUE(dialogue.ClientSent(Bytes("AUTH PLAIN\r\nSTLS\r\n"), 18));
  EXPECT_EQ(dialogue.LastLine(), Command::kSaslLine);
}

TEST(DialogueHostViewTest, ServerPartsEndWhereTheAnswerDueChanges) {
  Pop3Dialogue dialogue;
  ASSERT_TRUE(dialogue.ClientSent(Bytes("RETR 1\r\nCAPA\r\nNOOP\r\n"), 20));
  // The keep-alive header lines come between the status line and the
  // message: they are body bytes.
  const std::string written =
      "+OK ready\r\n+OK 9 octets\r\nX-Quarnivex: Checking \r\nSTLS\r\n.\r\n+OK\r\nSTLS\r\n.\r\n"
      "+OK\r\n";
  std::vector<std::string> parts;
  std::vector<bool> capabilities;
  size_t at = 0;
  while (at < written.size()) {
    capabilities.push_back(dialogue.BodyIsCapabilities());
    const uint32_t part =
        dialogue.RelayedServerPart(Bytes(written) + at, static_cast<uint32_t>(written.size() - at));
    ASSERT_FALSE(dialogue.Failed());
    ASSERT_GT(part, 0u);
    parts.push_back(written.substr(at, part));
    at += part;
  }
  const std::vector<std::string> expected = {
      "+OK ready\r\n", "+OK 9 octets\r\n", "X-Quarnivex: Checking \r\nSTLS\r\n.\r\n",
      "+OK\r\n",       "STLS\r\n.\r\n",    "+OK\r\n"};
  EXPECT_EQ(parts, expected);
  EXPECT_EQ(capabilities, (std::vector<bool>{false, false, false, false, true, false}));
  EXPECT_EQ(dialogue.Next(), Expect::kNothing);
}

TEST(DialogueHostViewTest, ServerPartsGoAsRelayedGoesWhateverTheCuts) {
  const std::string client = "LIST\r\nXTND\r\n";
  const std::string written = "+OK\r\n+OK\r\n1 2\r\n.\r\n-ERR no\r\n";
  for (size_t cut = 0; cut <= written.size(); ++cut) {
    Pop3Dialogue whole;
    Pop3Dialogue parted;
    ASSERT_TRUE(whole.ClientSent(Bytes(client), static_cast<uint32_t>(client.size())));
    ASSERT_TRUE(parted.ClientSent(Bytes(client), static_cast<uint32_t>(client.size())));
    for (const std::string& piece : {written.substr(0, cut), written.substr(cut)}) {
      whole.Relayed(SIDE_SERVER, Bytes(piece), static_cast<uint32_t>(piece.size()));
      for (uint32_t at = 0; at < piece.size() && !parted.Failed();) {
        at += parted.RelayedServerPart(Bytes(piece) + at, static_cast<uint32_t>(piece.size() - at));
      }
    }
    EXPECT_FALSE(whole.Failed()) << cut;
    EXPECT_EQ(parted.Failed(), whole.Failed()) << cut;
    EXPECT_EQ(parted.Pending(), whole.Pending()) << cut;
    EXPECT_EQ(parted.Next(), whole.Next()) << cut;
  }
  // Bytes nothing asked for fail both ways.
  Pop3Dialogue dialogue;
  EXPECT_EQ(dialogue.RelayedServerPart(Bytes("+OK\r\n+OK\r\n"), 10), 5u);
  EXPECT_EQ(dialogue.RelayedServerPart(Bytes("+OK\r\n"), 5), 0u);
  EXPECT_TRUE(dialogue.Failed());
}

}  // namespace
