#include "analysis/pop3_detection.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "analysis/keyword_table.h"
#include "tests/analysis/chunking.h"

using namespace pop3;  // the plug-in under test

namespace {

using analysistest::ByteByByte;
using analysistest::Chunks;
using analysistest::ForEachSplit;

constexpr int32_t kNotPop3 = VERDICT_NOT_RECOGNISED;
constexpr int32_t kPop3 = VERDICT_POP3;
constexpr int32_t kRetrieving = VERDICT_POP3_RETRIEVING;

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

std::string Held(PeekBuffer* buffer) {
  PeekBufferLock hold(buffer);
  const uint8_t* data = buffer->GetData();
  return data == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(data), buffer->GetLength());
}

class DetectionFixture : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, which would otherwise get
  // not-recognised answers for lack of buffers.
  void SetUp() override { ASSERT_TRUE(detection.CreateBuffers()); }

  int32_t Client(std::string_view chunk) { return Send(SIDE_CLIENT, chunk); }
  int32_t Server(std::string_view chunk) { return Send(SIDE_SERVER, chunk); }
  // Passes ERR_OK as the analyzer's state; the test for a failed analyzer calls Detect itself.
  int32_t Send(int32_t side, std::string_view chunk) {
    return detection.Detect(ERR_OK, side, Bytes(chunk), static_cast<uint32_t>(chunk.size()));
  }
  // Greeting, USER, its reply, PASS: confirmed.
  void Confirm() {
    // The bits add up to the confirmation: 0x2000 for "+OK", 0x0001 for USER and 0x8000 for PASS
    // give 0xA001.
    Server("+OK POP3 ready\r\n");
    Client("USER bob\r\n");
    Server("+OK\r\n");
    // A failed assertion returns from this helper only, and the calling test goes on.
    ASSERT_EQ(Client("PASS secret\r\n"), kPop3);
    // This reply ends the client's run and empties its buffer, so the test's next client chunk
    // starts a new run.
    Server("+OK logged in\r\n");
  }

  Pop3Detection detection;
};

// ---- IsHttpData ----

struct HttpRow {
  const char* name;
  // SIDE_CLIENT, SIDE_SERVER, or a value that is neither, for which a request does not count as
  // HTTP.
  int32_t side;
  std::string_view chunk;
  int32_t http;
};
void PrintTo(const HttpRow& row, std::ostream* os) { *os << row.name; }

class HttpDataTest : public ::testing::TestWithParam<HttpRow> {};

TEST_P(HttpDataTest, RecognisesHttpBeginnings) {
  const HttpRow& row = GetParam();
  EXPECT_EQ(Pop3Detection::IsHttpData(row.side, Bytes(row.chunk),
                                      static_cast<uint32_t>(row.chunk.size())),
            row.http);
}

// Requests count from the client and responses from the server, not the other way round. A method
// needs its blank, so "GET " gives 1 and "GET" gives 0; a response needs more than the six bytes
// "HTTP/1".
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpDataTest,
    ::testing::Values(HttpRow{"Get", SIDE_CLIENT, "GET / HTTP/1.1\r\n", 1},
                      HttpRow{"Post", SIDE_CLIENT, "POST /form HTTP/1.1\r\n", 1},
                      HttpRow{"Connect", SIDE_CLIENT, "CONNECT host:443 HTTP/1.1\r\n", 1},
                      HttpRow{"Head", SIDE_CLIENT, "HEAD / HTTP/1.0\r\n", 1},
                      HttpRow{"Put", SIDE_CLIENT, "PUT /x HTTP/1.1\r\n", 1},
                      HttpRow{"Delete", SIDE_CLIENT, "DELETE /x HTTP/1.1\r\n", 1},
                      HttpRow{"Trace", SIDE_CLIENT, "TRACE / HTTP/1.1\r\n", 1},
                      HttpRow{"Options", SIDE_CLIENT, "OPTIONS * HTTP/1.1\r\n", 1},
                      HttpRow{"MethodAndBlankOnly", SIDE_CLIENT, "GET ", 1},
                      // the blank after the method is required
                      HttpRow{"GetWithoutBlank", SIDE_CLIENT, "GET", 0},
                      // case matters
                      HttpRow{"LowerCaseGet", SIDE_CLIENT, "get / HTTP/1.1\r\n", 0},
                      HttpRow{"OptionsCutShort", SIDE_CLIENT, "OPTIONS", 0},
                      HttpRow{"Pop3Command", SIDE_CLIENT, "USER bob\r\n", 0},
                      HttpRow{"ResponseFromClient", SIDE_CLIENT, "HTTP/1.1 200 OK\r\n", 0},
                      HttpRow{"Response", SIDE_SERVER, "HTTP/1.1 200 OK\r\n", 1},
                      HttpRow{"ResponseOneZero", SIDE_SERVER, "HTTP/1.0 404\r\n", 1},
                      HttpRow{"ResponseTooShort", SIDE_SERVER, "HTTP/1", 0},
                      HttpRow{"MethodFromServer", SIDE_SERVER, "GET / HTTP/1.1\r\n", 0},
                      HttpRow{"Pop3Reply", SIDE_SERVER, "+OK ready\r\n", 0},
                      HttpRow{"OtherSide", 3, "GET / HTTP/1.1\r\n", 0}),
    [](const ::testing::TestParamInfo<HttpRow>& row) { return std::string(row.param.name); });

TEST(HttpDataTest, NullOrEmptyIsNotHttp) {
  // Null data with a length, then data with length 0: either one is enough for the answer 0.
  EXPECT_EQ(Pop3Detection::IsHttpData(SIDE_CLIENT, nullptr, 4), 0);
  EXPECT_EQ(Pop3Detection::IsHttpData(SIDE_CLIENT, Bytes("GET "), 0), 0);
}

// ---- IsConfirmed ----

TEST(ConfirmationTest, EveryMaskConfirms) {
  // The masks are sums of keyword bits: 0x2110 is "+OK" 0x2000, APOP 0x0100 and RETR 0x0010. Given
  // alone, with no other bit set, each has to be enough.
  for (uint32_t mask :
       {0xA001u, 0x2100u, 0x3000u, 0xA401u, 0x2500u, 0x3400u, 0x2110u, 0x3010u, 0x2400u, 0xA011u}) {
    EXPECT_EQ(Pop3Detection::IsConfirmed(mask), 1) << std::hex << mask;
  }
}

struct ConfirmRow {
  const char* name;
  uint32_t flags;
  int32_t confirmed;
};
void PrintTo(const ConfirmRow& row, std::ostream* os) { *os << row.name; }

class ConfirmationRowTest : public ::testing::TestWithParam<ConfirmRow> {};

TEST_P(ConfirmationRowTest, Rows) {
  EXPECT_EQ(Pop3Detection::IsConfirmed(GetParam().flags), GetParam().confirmed);
}

// 0x6AEE sets "+OK" and nine other bits, but none of USER, PASS, APOP, UIDL or AUTH, so it does
// not confirm. 0xDFFF has everything except "+OK". Bits above the low sixteen are ignored:
// 0xFFFF2100 counts as 0x2100.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConfirmationRowTest,
    ::testing::Values(ConfirmRow{"Nothing", 0, 0}, ConfirmRow{"OkAlone", 0x2000, 0},
                      ConfirmRow{"UserPassWithoutOk", 0x8001, 0},
                      ConfirmRow{"UserAndOkWithoutPass", 0x2001, 0},
                      ConfirmRow{"RetrAndOk", 0x2010, 0}, ConfirmRow{"ErrInsteadOfOk", 0xC001, 0},
                      ConfirmRow{"AllButOk", 0xDFFF, 0},
                      ConfirmRow{"NoiseBitsDoNotContribute", 0x6AEE, 0},
                      ConfirmRow{"UidlAndOk", 0x2400, 1}, ConfirmRow{"Everything", 0xFFFF, 1},
                      ConfirmRow{"HighBitsIgnored", 0xFFFF0000u | 0x2100u, 1}),
    [](const ::testing::TestParamInfo<ConfirmRow>& row) { return std::string(row.param.name); });

// The ten masks amount to: "+OK", and USER with PASS, or APOP, AUTH or UIDL.
TEST(ConfirmationTest, MasksAmountToTheStatedRule) {
  using namespace pop3::keywords;
  // Sixteen bits allow a full walk over 65,536 words; the assertion stops at the first mismatch
  // instead of reporting thousands.
  for (uint32_t flags = 0; flags <= 0xffff; ++flags) {
    const bool ok = (flags & kOk) != 0;
    // RETR has no part here although some masks contain it: 0x2110 cannot match unless 0x2100
    // matches too, so it widens nothing.
    const bool login = ((flags & kUser) && (flags & kPass)) || (flags & kApop) || (flags & kAuth) ||
                       (flags & kUidl);
    ASSERT_EQ(Pop3Detection::IsConfirmed(flags), (ok && login) ? 1 : 0) << std::hex << flags;
  }
}

// ---- Detect: dialogues ----
// A client run lasts until the next server chunk, so the dialogues put a
// server reply between commands, as a server does.

struct Step {
  int32_t side;
  std::string_view chunk;
  int32_t verdict;
};

struct DialogueRow {
  const char* name;
  std::vector<Step> steps;
  uint32_t flags;
};
void PrintTo(const DialogueRow& row, std::ostream* os) { *os << row.name; }

// The fixture already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base. Each row gets a new
// detection and a new counter.
class DialogueTest : public DetectionFixture, public ::testing::WithParamInterface<DialogueRow> {};

TEST_P(DialogueTest, VerdictsFollowTheDialogue) {
  const DialogueRow& row = GetParam();
  for (size_t i = 0; i < row.steps.size(); ++i) {
    const Step& step = row.steps[i];
    EXPECT_EQ(Send(step.side, step.chunk), step.verdict) << "step " << i;
  }
  EXPECT_EQ(detection.flagWord(), row.flags);
}

constexpr int32_t C = SIDE_CLIENT;
constexpr int32_t S = SIDE_SERVER;

INSTANTIATE_TEST_SUITE_P(
    Rows, DialogueTest,
    ::testing::Values(
        DialogueRow{"UserPass",
                    {{S, "+OK POP3 ready\r\n", kNotPop3},
                     {C, "USER bob\r\n", kNotPop3},
                     {S, "+OK\r\n", kNotPop3},
                     {C, "PASS secret\r\n", kPop3}},
                    0xA001},
        DialogueRow{"Apop",
                    {{S, "+OK <1.2@host>\r\n", kNotPop3}, {C, "APOP bob 0123abcd\r\n", kPop3}},
                    0x2100},
        DialogueRow{
            "Auth",
            {{S, "+OK ready\r\n", kNotPop3}, {C, "AUTH PLAIN\r\n", kPop3}, {S, "+ \r\n", kPop3}},
            0x3000},
        DialogueRow{
            "UidlAfterGreeting", {{S, "+OK ready\r\n", kNotPop3}, {C, "UIDL\r\n", kPop3}}, 0x2400},
        DialogueRow{"LowerCaseCommands",
                    {{S, "+ok ready\r\n", kNotPop3},
                     {C, "user bob\r\n", kNotPop3},
                     {S, "+ok\r\n", kNotPop3},
                     {C, "pass x\r\n", kPop3}},
                    0xA001},
        DialogueRow{"RetrBeforeConfirmationOnlyAddsItsBit",
                    {{S, "+OK ready\r\n", kNotPop3}, {C, "RETR 1\r\n", kNotPop3}},
                    0x2010},
        DialogueRow{"RetrOnAConfirmedConnection",
                    {{S, "+OK ready\r\n", kNotPop3},
                     {C, "USER bob\r\n", kNotPop3},
                     {S, "+OK\r\n", kNotPop3},
                     {C, "PASS x\r\n", kPop3},
                     {S, "+OK logged in\r\n", kPop3},
                     {C, "RETR 1\r\n", kRetrieving},
                     {S, "+OK 120 octets\r\n", kPop3},
                     {C, "RETR 2\r\n", kRetrieving}},
                    0xA011},
        DialogueRow{"ErrRepliesNeverConfirm",
                    {{S, "-ERR busy\r\n", kNotPop3},
                     {C, "USER bob\r\n", kNotPop3},
                     {S, "-ERR\r\n", kNotPop3},
                     {C, "PASS x\r\n", kNotPop3}},
                    0xC001},
        // Every line of a client chunk counts, not only the first, whatever
        // the chunking.
        DialogueRow{"EveryLineOfAChunkCounts", {{C, "STAT\r\nRETR 1\r\n", kNotPop3}}, 0x0014},
        DialogueRow{
            "UserAndPassInOneWrite",
            {{S, "+OK POP3 ready\r\n", kNotPop3}, {C, "USER bob\r\nPASS secret\r\n", kPop3}},
            0xA001},
        DialogueRow{"KeywordSplitBehindALineBreak",
                    {{S, "+OK POP3 ready\r\n", kNotPop3},
                     {C, "USER bob\r\nPA", kNotPop3},
                     {C, "SS secret\r\n", kPop3}},
                    0xA001},
        DialogueRow{"ALineSplitByServerData",
                    {{S, "+OK POP3 ready\r\n", kNotPop3},
                     {C, "USER bob\r\nAP", kNotPop3},
                     {S, "+OK\r\n", kNotPop3},
                     {C, "OP bob x\r\n", kPop3}},
                    0x2101},
        DialogueRow{"ARunCountsOnlyItsFirstKeyword",
                    {{S, "xx", kNotPop3},
                     {S, "+OK\r\n", kNotPop3},
                     {C, "x", kNotPop3},
                     {C, "NOOP\r\n", kNotPop3}},
                    0x0000},
        DialogueRow{"OtherSideAnswersTheVerdictUnchanged",
                    {{S, "+OK ready\r\n", kNotPop3},
                     {3, "APOP bob x\r\n", kNotPop3},
                     {C, "APOP bob x\r\n", kPop3},
                     {0, "RETR 1\r\n", kPop3}},
                    0x2100},
        DialogueRow{"HttpIsNeverCounted",
                    {{C, "GET / HTTP/1.1\r\n", kNotPop3}, {S, "HTTP/1.1 200 OK\r\n", kNotPop3}},
                    0x0000}),
    [](const ::testing::TestParamInfo<DialogueRow>& row) { return std::string(row.param.name); });

// Every client keyword sets its own bit where it begins a line behind
// another one, in any case and split across chunks (the line scan, not the
// run's start).
TEST_F(DetectionFixture, EveryClientKeywordCountsAtTheStartOfALine) {
  const struct {
    const char* keyword;
    uint32_t bit;
  } keywords[] = {
      {"user", 0x0001}, {"pass", 0x8000}, {"quit", 0x0002}, {"stat", 0x0004}, {"list", 0x0008},
      {"retr", 0x0010}, {"dele", 0x0020}, {"noop", 0x0040}, {"rset", 0x0080}, {"apop", 0x0100},
      {"top", 0x0200},  {"uidl", 0x0400}, {"capa", 0x0800}, {"auth", 0x1000},
  };
  for (const auto& k : keywords) {
    SCOPED_TRACE(k.keyword);
    Pop3Detection fresh;
    ASSERT_TRUE(fresh.CreateBuffers());
    // "XXXX" begins the run: only the line behind it can count.
    const std::string line = std::string(k.keyword) + " 1\r\n";
    const std::string first = "XXXX\r\n" + line.substr(0, 2);
    const std::string second = line.substr(2);
    fresh.Detect(ERR_OK, SIDE_CLIENT, Bytes(first), static_cast<uint32_t>(first.size()));
    fresh.Detect(ERR_OK, SIDE_CLIENT, Bytes(second), static_cast<uint32_t>(second.size()));
    EXPECT_EQ(fresh.flagWord(), k.bit);
  }
}

// ---- Detect: state that must not change ----

TEST_F(DetectionFixture, HttpOnAConfirmedConnectionChangesNothing) {
  Confirm();
  Client("LI");  // an unfinished run in the client buffer
  const uint32_t flags = detection.flagWord();
  // Not recognised is the answer for this chunk, while the stored verdict checked below stays
  // kPop3. Detect's answer and verdict() can differ.
  EXPECT_EQ(Client("GET / HTTP/1.1\r\n"), kNotPop3);
  // Ordinary server data would empty the client buffer; the "LI" found afterwards shows that HTTP
  // is turned away before that.
  EXPECT_EQ(Server("HTTP/1.1 200 OK\r\n"), kNotPop3);
  EXPECT_EQ(detection.verdict(), kPop3);
  EXPECT_EQ(detection.flagWord(), flags);
  EXPECT_EQ(Held(detection.clientPeek()), "LI");
  // The same method in lower case is not HTTP to the test.
  EXPECT_EQ(Client("get / HTTP/1.1\r\n"), kPop3);
}

TEST_F(DetectionFixture, FailedAnalyzerAnswersNotRecognisedAndTouchesNothing) {
  Confirm();
  Client("LI");
  const uint32_t flags = detection.flagWord();
  EXPECT_EQ(detection.Detect(ERR_NOT_AVAILABLE, SIDE_CLIENT, Bytes("RETR 1\r\n"), 8), kNotPop3);
  EXPECT_EQ(detection.Detect(ERR_NOT_AVAILABLE, SIDE_SERVER, Bytes("+OK\r\n"), 5), kNotPop3);
  EXPECT_EQ(detection.verdict(), kPop3);
  EXPECT_EQ(detection.flagWord(), flags);
  EXPECT_EQ(Held(detection.clientPeek()), "LI");
}

TEST_F(DetectionFixture, EmptyChunksAnswerNotRecognisedAndTouchNothing) {
  Confirm();
  Client("LI");
  // Null data and zero length are refused separately. The server call also must not empty the
  // client buffer, as a chunk with content would.
  EXPECT_EQ(detection.Detect(ERR_OK, SIDE_CLIENT, nullptr, 8), kNotPop3);
  EXPECT_EQ(detection.Detect(ERR_OK, SIDE_SERVER, Bytes("+OK"), 0), kNotPop3);
  EXPECT_EQ(detection.verdict(), kPop3);
  EXPECT_EQ(Held(detection.clientPeek()), "LI");
}

TEST(DetectionTest, WithoutBuffersNothingIsRecognised) {
  Pop3Detection detection;
  EXPECT_EQ(detection.Detect(ERR_OK, SIDE_SERVER, Bytes("+OK\r\n"), 5), kNotPop3);
  EXPECT_EQ(detection.flagWord(), 0u);
}

TEST_F(DetectionFixture, EachDirectionEmptiesTheOtherBuffer) {
  Client("US");
  EXPECT_EQ(Held(detection.clientPeek()), "US");
  // The server chunk ends the client's run: "US" is dropped, so a later "ER" could not complete
  // USER in the buffer.
  Server("+O");
  EXPECT_EQ(Held(detection.serverPeek()), "+O");
  EXPECT_EQ(Held(detection.clientPeek()), "");
  Client("QU");
  EXPECT_EQ(Held(detection.serverPeek()), "");
}

TEST_F(DetectionFixture, BuffersKeepUpperCasedFirstSixteenBytesOfTheRun) {
  // Exactly sixteen characters, which fill the buffer; the second chunk finds no room and leaves
  // the content as it is.
  Client("list 1 2 3 4 5 6");
  Client(" 7 8 9\r\n");
  EXPECT_EQ(Held(detection.clientPeek()), "LIST 1 2 3 4 5 6");
  EXPECT_EQ(detection.flagWord(), 0x0008u);
}

TEST_F(DetectionFixture, RetrEmptiesTheClientBufferAndAnswersRetrievingOnce) {
  Confirm();
  EXPECT_EQ(Client("RETR 1\r\n"), kRetrieving);
  EXPECT_EQ(Held(detection.clientPeek()), "");
  EXPECT_EQ(Server("+OK 10 octets\r\n"), kPop3);
  EXPECT_EQ(Client("NOOP\r\n"), kPop3);
}

// ---- Detect: chunking ----

// A command split into two chunks is recognised on the chunk that completes
// its keyword, at every split point.
TEST(DetectionChunkingTest, KeywordSplitAtEveryPoint) {
  const std::string_view command = "PASS secret\r\n";
  ForEachSplit(command, [&](size_t split, const Chunks& chunks) {
    SCOPED_TRACE(split);
    Pop3Detection detection;
    ASSERT_TRUE(detection.CreateBuffers());
    detection.Detect(ERR_OK, SIDE_SERVER, Bytes("+OK\r\n"), 5);
    detection.Detect(ERR_OK, SIDE_CLIENT, Bytes("USER a\r\n"), 8);
    detection.Detect(ERR_OK, SIDE_SERVER, Bytes("+OK\r\n"), 5);
    std::vector<int32_t> verdicts;
    for (std::string_view chunk : chunks) {
      verdicts.push_back(
          detection.Detect(ERR_OK, SIDE_CLIENT, Bytes(chunk), static_cast<uint32_t>(chunk.size())));
    }
    const int32_t first = split >= 4 ? kPop3 : kNotPop3;
    EXPECT_EQ(verdicts, (std::vector<int32_t>{first, kPop3}));
    EXPECT_EQ(detection.flagWord(), 0xA001u);
  });
}

// "RETR" split over chunks answers 3 once, on the chunk that completes it.
TEST(DetectionChunkingTest, RetrSplitAtEveryPoint) {
  const std::string_view command = "RETR 17\r\n";
  ForEachSplit(command, [&](size_t split, const Chunks& chunks) {
    SCOPED_TRACE(split);
    Pop3Detection detection;
    ASSERT_TRUE(detection.CreateBuffers());
    detection.Detect(ERR_OK, SIDE_SERVER, Bytes("+OK\r\n"), 5);
    detection.Detect(ERR_OK, SIDE_CLIENT, Bytes("UIDL\r\n"), 6);
    detection.Detect(ERR_OK, SIDE_SERVER, Bytes("+OK\r\n"), 5);
    std::vector<int32_t> verdicts;
    for (std::string_view chunk : chunks) {
      verdicts.push_back(
          detection.Detect(ERR_OK, SIDE_CLIENT, Bytes(chunk), static_cast<uint32_t>(chunk.size())));
    }
    const std::vector<int32_t> expected = split >= 4 ? std::vector<int32_t>{kRetrieving, kPop3}
                                                     : std::vector<int32_t>{kPop3, kRetrieving};
    EXPECT_EQ(verdicts, expected);
  });
}

TEST(DetectionChunkingTest, ByteByByteGreetingAndCommands) {
  Pop3Detection detection;
  ASSERT_TRUE(detection.CreateBuffers());
  auto feed = [&](int32_t side, std::string_view bytes) {
    std::vector<int32_t> verdicts;
    for (std::string_view chunk : ByteByByte(bytes)) {
      verdicts.push_back(detection.Detect(ERR_OK, side, Bytes(chunk), 1));
    }
    return verdicts;
  };
  feed(SIDE_SERVER, "+OK hello\r\n");
  EXPECT_EQ(detection.flagWord(), 0x2000u);
  const std::vector<int32_t> apop = feed(SIDE_CLIENT, "APOP u d\r\n");
  // Confirmed on the fourth byte, when the run first holds "APOP".
  EXPECT_EQ(apop[2], kNotPop3);
  EXPECT_EQ(apop[3], kPop3);
  EXPECT_EQ(apop.back(), kPop3);
  const std::vector<int32_t> retr = feed(SIDE_CLIENT, "RETR 1\r\n");
  // A new client run only starts after server data; this one continues the
  // APOP run and never begins with RETR.
  EXPECT_EQ(retr, std::vector<int32_t>(8, kPop3));
  feed(SIDE_SERVER, "+OK\r\n");
  const std::vector<int32_t> again = feed(SIDE_CLIENT, "RETR 1\r\n");
  EXPECT_EQ(again[3], kRetrieving);
  EXPECT_EQ(again[4], kPop3);
}

}  // namespace
