#include "protocol/pop3_dialogue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "tests/analysis/chunking.h"

using namespace pop3;  // the plug-in under test

namespace {

using Answer = Pop3Dialogue::Answer;
using Expect = Pop3Dialogue::Expect;
using Status = Pop3Dialogue::Status;

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

const char* Name(Answer answer) {
  switch (answer) {
    case Answer::kStatus:
      return "status";
    case Answer::kMultiLine:
      return "multi";
    case Answer::kMessage:
      return "message";
    case Answer::kSasl:
      return "sasl";
    case Answer::kUnknown:
      return "unknown";
    case Answer::kKeepAlive:
      return "keepalive";
  }
  return "?";
}

// The answers due, in order, after the greeting: each one answered (a
// multi-line one with "+OK" and its body, an unknown one with "-ERR") on a
// copy of the dialogue.
std::string Due(const Pop3Dialogue& dialogue) {
  Pop3Dialogue walk;
  EXPECT_TRUE(walk.CopyFrom(dialogue));
  EXPECT_EQ(walk.Next(), Expect::kStatus);
  EXPECT_EQ(walk.FrontAnswer(), Answer::kStatus);
  walk.StatusCut(Status::kPositive);  // the greeting
  std::string due;
  while (walk.Next() == Expect::kStatus) {
    const Answer answer = walk.FrontAnswer();
    due += std::string(due.empty() ? "" : ",") + Name(answer);
    walk.StatusCut(answer == Answer::kUnknown ? Status::kNegative : Status::kPositive);
    if (walk.Next() == Expect::kBody) walk.BodyEnded();
  }
  EXPECT_EQ(walk.Next(), Expect::kNothing);
  return due;
}

struct CommandRow {
  const char* name;
  std::string client;  // all the client sends, before any answer
  std::string due;     // the answers that are due for it
};
void PrintTo(const CommandRow& row, std::ostream* os) { *os << row.name; }

const CommandRow kCommandRows[] = {
    {"User", "USER bob\r\n", "status"},
    {"EveryOneLineCommand",
     "PASS x\r\nAPOP a b\r\nQUIT\r\nSTAT\r\nDELE 1\r\nNOOP\r\nRSET\r\nSTLS\r\nUTF8\r\n",
     "status,status,status,status,status,status,status,status,status"},
    {"Retr", "RETR 1\r\n", "message"},
    {"Top", "TOP 1 10\r\n", "message"},
    {"ListAll", "LIST\r\n", "multi"},
    {"ListOne", "LIST 1\r\n", "status"},
    {"UidlAll", "UIDL\r\n", "multi"},
    {"UidlOne", "UIDL 2\r\n", "status"},
    {"Capa", "CAPA\r\n", "multi"},
    {"AuthListsMechanisms", "AUTH\r\n", "multi"},
    {"AuthWithMechanism", "AUTH PLAIN\r\n", "sasl"},
    {"AuthWithInitialResponse", "AUTH PLAIN AGJvYgBzZWNyZXQ=\r\n", "sasl"},
    {"LangAll", "LANG\r\n", "multi"},
    {"LangOne", "LANG en\r\n", "status"},
    {"Unknown", "XTND XLST Message-Id\r\n", "unknown"},
    {"EmptyLine", "\r\n", "unknown"},
    {"CommandWordTooLong", "RETRRETRRETRRETRRETR 1\r\n", "unknown"},
    {"BareLineFeed", "STAT\nRETR 1\n", "status,message"},
    {"TrailingBlanksAreNoArgument", "LIST   \r\n", "multi"},
    {"ArgumentFarBehindTheCommand", "LIST                    1\r\n", "status"},
    {"LowerCase", "retr 1\r\nuidl\r\nlist 3\r\n", "message,multi,status"},
    {"Pipelined", "STAT\r\nRETR 1\r\nRETR 2\r\nQUIT\r\n", "status,message,message,status"},
    // The lines of an SASL exchange are its answers, not commands, until its
    // final answer; a client must not send commands behind AUTH.
    {"SaslAnswersAreNoCommands", "AUTH PLAIN\r\nAGJvYgBzZWNyZXQ=\r\nRETR 1\r\n", "sasl,sasl,sasl"},
    {"UnfinishedLineIsNoCommand", "STAT\r\nRETR 1", "status"},
};

class CommandRows : public ::testing::TestWithParam<CommandRow> {};

TEST_P(CommandRows, Whole) {
  Pop3Dialogue dialogue;
  ASSERT_TRUE(dialogue.ClientSent(Bytes(GetParam().client), GetParam().client.size()));
  EXPECT_EQ(Due(dialogue), GetParam().due);
}

TEST_P(CommandRows, AtEverySplit) {
  analysistest::ForEachSplit(GetParam().client, [](size_t split, const analysistest::Chunks& c) {
    Pop3Dialogue dialogue;
    for (std::string_view chunk : c) ASSERT_TRUE(dialogue.ClientSent(Bytes(chunk), chunk.size()));
    EXPECT_EQ(Due(dialogue), GetParam().due) << "split at " << split;
  });
}

TEST_P(CommandRows, ByteByByte) {
  Pop3Dialogue dialogue;
  for (std::string_view chunk : analysistest::ByteByByte(GetParam().client)) {
    ASSERT_TRUE(dialogue.ClientSent(Bytes(chunk), chunk.size()));
  }
  EXPECT_EQ(Due(dialogue), GetParam().due);
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandRows, ::testing::ValuesIn(kCommandRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Client bytes the dialogue cannot follow.
TEST(DialogueTest, ACrInsideALineFailsTheDialogue) {
  Pop3Dialogue dialogue;
  EXPECT_FALSE(dialogue.ClientSent(Bytes("STAT\rRETR 1\r\n"), 14));
  EXPECT_TRUE(dialogue.Failed());
  EXPECT_FALSE(dialogue.ClientSent(Bytes("NOOP\r\n"), 6));
}

TEST(DialogueTest, TooManyPendingCommandsFailTheDialogue) {
  Pop3Dialogue dialogue;
  std::string noops;
  for (uint32_t i = 0; i + 1 < Pop3Dialogue::kMaxPending; ++i) noops += "NOOP\r\n";
  ASSERT_TRUE(dialogue.ClientSent(Bytes(noops), noops.size()));
  EXPECT_EQ(dialogue.Pending(), Pop3Dialogue::kMaxPending);  // with the greeting
  EXPECT_FALSE(dialogue.ClientSent(Bytes("NOOP\r\n"), 6));
  EXPECT_TRUE(dialogue.Failed());
}

// Answers.

TEST(DialogueTest, ABodyIsDueOnlyAfterThePositiveAnswerOfAMultiLineCommand) {
  Pop3Dialogue dialogue;
  dialogue.StatusCut(Status::kPositive);
  ASSERT_TRUE(dialogue.ClientSent(Bytes("RETR 1\r\nRETR 2\r\nLIST\r\n"), 22));
  dialogue.StatusCut(Status::kNegative);  // RETR 1: no such message
  EXPECT_EQ(dialogue.Next(), Expect::kStatus);
  dialogue.StatusCut(Status::kPositive);  // RETR 2
  EXPECT_EQ(dialogue.Next(), Expect::kBody);
  EXPECT_TRUE(dialogue.BodyIsMessage());
  dialogue.BodyEnded();
  dialogue.StatusCut(Status::kPositive);  // LIST
  EXPECT_EQ(dialogue.Next(), Expect::kBody);
  EXPECT_FALSE(dialogue.BodyIsMessage());
  dialogue.BodyEnded();
  EXPECT_EQ(dialogue.Next(), Expect::kNothing);
}

TEST(DialogueTest, EachEntryKnowsTheCommandItAnswers) {
  using Command = Pop3Dialogue::Command;
  Pop3Dialogue dialogue;
  EXPECT_EQ(dialogue.FrontCommand(), Command::kGreeting);
  dialogue.StatusCut(Status::kPositive);
  const std::string_view sent =
      "top 1 0\r\ncapa\r\nUIDL\r\nLIST 2\r\nAUTH PLAIN\r\nAAAA\r\nRETR 1\r\n";
  ASSERT_TRUE(dialogue.ClientSent(Bytes(sent), static_cast<uint32_t>(sent.size())));
  ASSERT_TRUE(dialogue.KeepAliveSent(1));
  EXPECT_EQ(dialogue.FrontCommand(), Command::kTop);
  dialogue.StatusCut(Status::kPositive);
  EXPECT_TRUE(dialogue.BodyIsMessage());
  EXPECT_FALSE(dialogue.BodyIsCapabilities());
  dialogue.BodyEnded();
  EXPECT_EQ(dialogue.FrontCommand(), Command::kCapa);
  dialogue.StatusCut(Status::kPositive);
  EXPECT_TRUE(dialogue.BodyIsCapabilities());
  dialogue.BodyEnded();
  EXPECT_EQ(dialogue.FrontCommand(), Command::kUidl);
  dialogue.StatusCut(Status::kNegative);
  EXPECT_EQ(dialogue.FrontCommand(), Command::kList);
  dialogue.StatusCut(Status::kPositive);
  EXPECT_EQ(dialogue.FrontCommand(), Command::kAuth);
  dialogue.StatusCut(Status::kContinuation);
  EXPECT_EQ(dialogue.FrontCommand(), Command::kSaslLine);
  // Lines sent before the exchange ended are its own, whatever they say.
  dialogue.StatusCut(Status::kContinuation);
  EXPECT_EQ(dialogue.FrontCommand(), Command::kSaslLine);
  dialogue.StatusCut(Status::kPositive);
  EXPECT_EQ(dialogue.FrontCommand(), Command::kKeepAlive);
}

TEST(DialogueTest, AnSaslExchangeEndsWithItsFinalAnswer) {
  Pop3Dialogue dialogue;
  dialogue.StatusCut(Status::kPositive);
  ASSERT_TRUE(dialogue.ClientSent(Bytes("AUTH PLAIN\r\n"), 12));
  EXPECT_TRUE(dialogue.ContinuationDue());
  dialogue.StatusCut(Status::kContinuation);
  EXPECT_EQ(dialogue.Next(), Expect::kNothing);
  ASSERT_TRUE(dialogue.ClientSent(Bytes("RETR 1\r\n"), 8));  // an answer of the exchange
  EXPECT_EQ(dialogue.FrontAnswer(), Answer::kSasl);
  dialogue.StatusCut(Status::kPositive);                     // final
  ASSERT_TRUE(dialogue.ClientSent(Bytes("RETR 1\r\n"), 8));  // a command again
  EXPECT_EQ(dialogue.FrontAnswer(), Answer::kMessage);
  EXPECT_FALSE(dialogue.ContinuationDue());
}

TEST(DialogueTest, AnUnknownCommandsPositiveAnswerMayHaveABody) {
  {
    SCOPED_TRACE("nothing else due: a body, until the client goes on");
    Pop3Dialogue dialogue;
    dialogue.StatusCut(Status::kPositive);
    ASSERT_TRUE(dialogue.ClientSent(Bytes("XLST\r\n"), 6));
    dialogue.StatusCut(Status::kPositive);
    EXPECT_EQ(dialogue.Next(), Expect::kBodyOrNothing);
    ASSERT_TRUE(dialogue.ClientSent(Bytes("STAT\r\n"), 6));
    EXPECT_EQ(dialogue.Next(), Expect::kStatus);
    EXPECT_EQ(dialogue.Pending(), 1u);
  }
  {
    SCOPED_TRACE("a body that began");
    Pop3Dialogue dialogue;
    dialogue.StatusCut(Status::kPositive);
    ASSERT_TRUE(dialogue.ClientSent(Bytes("XLST\r\n"), 6));
    dialogue.StatusCut(Status::kPositive);
    dialogue.BodyBegan();
    ASSERT_TRUE(dialogue.ClientSent(Bytes("STAT\r\n"), 6));
    EXPECT_EQ(dialogue.Next(), Expect::kBody);
    dialogue.BodyEnded();
    EXPECT_EQ(dialogue.FrontAnswer(), Answer::kStatus);
  }
  {
    SCOPED_TRACE("more due: ambiguous");
    Pop3Dialogue dialogue;
    dialogue.StatusCut(Status::kPositive);
    ASSERT_TRUE(dialogue.ClientSent(Bytes("XLST\r\nSTAT\r\n"), 12));
    dialogue.StatusCut(Status::kPositive);
    EXPECT_EQ(dialogue.Next(), Expect::kBodyOrAmbiguous);
    ASSERT_TRUE(dialogue.ClientSent(Bytes("NOOP\r\n"), 6));
    EXPECT_EQ(dialogue.Next(), Expect::kBodyOrAmbiguous);
  }
}

// Where a keep-alive NOOP may go: between whole client lines, behind no
// answer of unknown shape, outside an SASL exchange and behind no STLS.
TEST(DialogueTest, AKeepAliveMaySendOnlyWhereItCannotBeMisplaced) {
  const auto Send = [](Pop3Dialogue& d, std::string_view text) {
    return d.ClientSent(Bytes(text), static_cast<uint32_t>(text.size()));
  };
  Pop3Dialogue dialogue;
  dialogue.StatusCut(Status::kPositive);  // the greeting
  EXPECT_TRUE(dialogue.KeepAliveMaySend());
  // A line that has begun: a NOOP now would land inside it.
  const std::string_view line = "NOOP\r\n";
  for (size_t split = 1; split < line.size(); ++split) {
    Pop3Dialogue open;
    open.StatusCut(Status::kPositive);
    ASSERT_TRUE(Send(open, line.substr(0, split)));
    EXPECT_TRUE(open.ClientLineOpen()) << split;
    EXPECT_FALSE(open.KeepAliveMaySend()) << split;
    ASSERT_TRUE(Send(open, line.substr(split)));
    EXPECT_FALSE(open.ClientLineOpen()) << split;
    EXPECT_TRUE(open.KeepAliveMaySend()) << split;
  }
  // An unknown command anywhere in the queue, until its answer is placed.
  ASSERT_TRUE(Send(dialogue, "RETR 1\r\nXTND XMIT\r\nSTAT\r\n"));
  EXPECT_TRUE(dialogue.UnknownAnswerPending());
  EXPECT_FALSE(dialogue.KeepAliveMaySend());
  dialogue.StatusCut(Status::kPositive);  // RETR 1
  dialogue.BodyEnded();
  dialogue.StatusCut(Status::kPositive);  // XTND: a body may follow
  EXPECT_TRUE(dialogue.UnknownAnswerPending());
  dialogue.BodyBegan();
  dialogue.BodyEnded();
  EXPECT_FALSE(dialogue.UnknownAnswerPending());
  EXPECT_TRUE(dialogue.KeepAliveMaySend());
  // An SASL exchange, until its final answer.
  ASSERT_TRUE(Send(dialogue, "AUTH PLAIN\r\n"));
  dialogue.StatusCut(Status::kPositive);  // STAT
  EXPECT_FALSE(dialogue.KeepAliveMaySend());
  dialogue.StatusCut(Status::kContinuation);
  ASSERT_TRUE(Send(dialogue, "AGJvYgBzZWNyZXQ=\r\n"));
  EXPECT_FALSE(dialogue.KeepAliveMaySend());
  dialogue.StatusCut(Status::kPositive);
  EXPECT_TRUE(dialogue.KeepAliveMaySend());
  // STLS, until its answer.
  ASSERT_TRUE(Send(dialogue, "STLS\r\n"));
  EXPECT_FALSE(dialogue.KeepAliveMaySend());
  dialogue.StatusCut(Status::kNegative);
  EXPECT_TRUE(dialogue.KeepAliveMaySend());
  // A copy keeps all of it.
  ASSERT_TRUE(Send(dialogue, "XLST\r\nNO"));
  Pop3Dialogue copy;
  ASSERT_TRUE(copy.CopyFrom(dialogue));
  EXPECT_TRUE(copy.UnknownAnswerPending());
  EXPECT_TRUE(copy.ClientLineOpen());
}

// Keep-alive NOOPs take their place behind what the client has sent.
TEST(DialogueTest, KeepAlivesAreDueBehindTheCommandsSentBeforeThem) {
  Pop3Dialogue dialogue;
  dialogue.StatusCut(Status::kPositive);
  ASSERT_TRUE(dialogue.ClientSent(Bytes("RETR 1\r\nRETR 2\r\n"), 16));
  dialogue.StatusCut(Status::kPositive);
  dialogue.BodyEnded();
  ASSERT_TRUE(dialogue.KeepAliveSent(2));
  ASSERT_TRUE(dialogue.ClientSent(Bytes("STAT\r\n"), 6));
  EXPECT_FALSE(dialogue.KeepAliveDue());
  EXPECT_EQ(dialogue.KeepAlivesPending(), 2u);
  dialogue.StatusCut(Status::kPositive);  // RETR 2
  dialogue.BodyEnded();
  EXPECT_TRUE(dialogue.KeepAliveDue());
  dialogue.StatusCut(Status::kNegative);
  EXPECT_TRUE(dialogue.KeepAliveDue());
  dialogue.StatusCut(Status::kPositive);
  EXPECT_FALSE(dialogue.KeepAliveDue());
  EXPECT_EQ(dialogue.KeepAlivesPending(), 0u);
  EXPECT_EQ(dialogue.FrontAnswer(), Answer::kStatus);  // STAT
}

// Bytes the host passed on itself, before the session was handed over.
struct RelayRow {
  const char* name;
  std::string server;  // what the server sent, after the client's USER
  bool followed;       // false: the dialogue fails
  Expect next;         // then
};
void PrintTo(const RelayRow& row, std::ostream* os) { *os << row.name; }

const RelayRow kRelayRows[] = {
    {"StatusLines", "+OK hi\r\n+OK\r\n", true, Expect::kStatus},
    {"ListingWithItsBody", "+OK hi\r\n+OK\r\n+OK 2\r\n1 5\r\n+OK 6\r\n.\r\n", true,
     Expect::kNothing},
    {"UnfinishedBody", "+OK hi\r\n+OK\r\n+OK 2\r\n1 5\r\n", true, Expect::kBody},
    {"Unsolicited", "+OK hi\r\n+OK\r\n+OK 2\r\n.\r\n+OK more\r\n", false, Expect::kNothing},
    {"NotAStatusLine", "+OK hi\r\nhello\r\n", false, Expect::kNothing},
    {"OverlongStatusLine", "+OK hi\r\n+OK " + std::string(1100, 'x'), false, Expect::kNothing},
    // A body a client may end where the CR LF rule does not.
    {"LfOnlyDotLine", "+OK hi\r\n+OK\r\n+OK 2\r\n1 5\n.\n", false, Expect::kNothing},
    {"DotCrLfAfterAnLfOnlyLine", "+OK hi\r\n+OK\r\n+OK 2\r\n1 5\n.\r\n", false, Expect::kNothing},
    {"CrDotLf", "+OK hi\r\n+OK\r\n+OK 2\r\n1 5\r.\n", false, Expect::kNothing},
    {"BareLfInsideALine", "+OK hi\r\n+OK\r\n+OK 2\r\n1\n5\r\n.\r\n", true, Expect::kNothing},
};

class RelayRows : public ::testing::TestWithParam<RelayRow> {};

TEST_P(RelayRows, ServerBytesPassedOnAreFollowed) {
  analysistest::ForEachSplit(GetParam().server, [](size_t split, const analysistest::Chunks& c) {
    Pop3Dialogue dialogue;
    ASSERT_TRUE(dialogue.Relayed(SIDE_CLIENT, Bytes("USER bob\r\nLIST\r\n"), 16));
    bool followed = true;
    for (std::string_view chunk : c)
      followed = dialogue.Relayed(SIDE_SERVER, Bytes(chunk), chunk.size());
    EXPECT_EQ(followed, GetParam().followed) << "split at " << split;
    if (followed) {
      EXPECT_EQ(dialogue.Next(), GetParam().next) << "split at " << split;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Relayed, RelayRows, ::testing::ValuesIn(kRelayRows),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DialogueTest, ClassifyTellsTheBeginningsOfStatusLines) {
  const struct {
    const char* bytes;
    Pop3Dialogue::Front front;
  } rows[] = {
      {"", Pop3Dialogue::Front::kUndecided},
      {"+", Pop3Dialogue::Front::kUndecided},
      {"+O", Pop3Dialogue::Front::kUndecided},
      {"+OK", Pop3Dialogue::Front::kPositive},
      {"+ok x", Pop3Dialogue::Front::kPositive},
      {"+OKAY", Pop3Dialogue::Front::kPositive},
      {"-", Pop3Dialogue::Front::kUndecided},
      {"-er", Pop3Dialogue::Front::kUndecided},
      {"-ErR", Pop3Dialogue::Front::kNegative},
      {"-ERX", Pop3Dialogue::Front::kOther},
      {"+ ", Pop3Dialogue::Front::kContinuation},
      {"+\r", Pop3Dialogue::Front::kUndecided},
      {"+\r\n", Pop3Dialogue::Front::kContinuation},
      {"+\n", Pop3Dialogue::Front::kContinuation},
      {"+\rx", Pop3Dialogue::Front::kOther},
      {"+X", Pop3Dialogue::Front::kOther},
      {".", Pop3Dialogue::Front::kOther},
      {"OK", Pop3Dialogue::Front::kOther},
  };
  for (const auto& row : rows) {
    const std::string_view bytes = row.bytes;
    EXPECT_EQ(Pop3Dialogue::Classify(Bytes(bytes), bytes.size()), row.front) << row.bytes;
  }
}

}  // namespace

namespace {

struct UserNameRow {
  const char* name;
  std::string sent;  // after the greeting
  std::string user;  // UserName() afterwards
};

const UserNameRow kUserNameRows[] = {
    {"plain", "USER alice\r\n", "alice"},
    {"any case, blanks around", "user \t bob \t\r\n", "bob"},
    {"the last one counts", "USER a\r\nPASS x\r\nUSER b\r\n", "b"},
    {"no name leaves the last", "USER a\r\nUSER \r\n", "a"},
    {"another command word", "USERS a\r\nAPOP b c\r\n", ""},
    {"not before its line ends", "USER a\r\nUSER b", "a"},
    {"too long a name is not kept", "USER a\r\nUSER " + std::string(129, 'n') + "\r\n", "a"},
    {"the longest kept", "USER " + std::string(128, 'n') + "\r\n", std::string(128, 'n')},
    {"a line of an SASL exchange is no command", "AUTH PLAIN\r\nUSER x\r\n", ""},
};

class UserNameRows : public ::testing::TestWithParam<UserNameRow> {};

TEST_P(UserNameRows, AtEverySplit) {
  const UserNameRow& row = GetParam();
  for (size_t split = 0; split <= row.sent.size(); ++split) {
    SCOPED_TRACE(split);
    Pop3Dialogue dialogue;
    ASSERT_TRUE(dialogue.ClientSent(Bytes(row.sent), static_cast<uint32_t>(split)));
    ASSERT_TRUE(dialogue.ClientSent(Bytes(row.sent) + split,
                                    static_cast<uint32_t>(row.sent.size() - split)));
    EXPECT_EQ(dialogue.UserName(), row.user);
    Pop3Dialogue copy;
    ASSERT_TRUE(copy.CopyFrom(dialogue));
    EXPECT_EQ(copy.UserName(), row.user);
  }
}

INSTANTIATE_TEST_SUITE_P(Users, UserNameRows, ::testing::ValuesIn(kUserNameRows),
                         [](const ::testing::TestParamInfo<UserNameRow>& row) {
                           std::string name;
                           for (const char c : std::string(row.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                           }
                           return name;
                         });

}  // namespace
