// rspamd's /checkv2 replies, from a table: the HTTP reply whole, cut at
// every point and byte by byte, and its JSON body read.
#include "checker/rspamd_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checker/json_reader.h"

namespace checker {
namespace {

using State = HttpReplyReader::State;

std::string Http(const std::string& body, const std::string& status = "200 OK",
                 const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nConnection: close\r\nServer: rspamd/3.4\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kAddHeader =
    R"({"is_skipped":false,"score":8.0,"required_score":15.0,"action":"add header",)"
    R"("symbols":{"POP3GUARD_TEST":{"name":"POP3GUARD_TEST","score":8.0,"metric_score":8.0,)"
    R"("description":"the test marker","options":["marker"]}},"messages":{},)"
    R"("message-id":"undef","time_real":0.0003,)"
    R"("milter":{"add_headers":{"X-Test-Added":"from the test rule"}}})";

const std::string kGtube =
    R"({"is_skipped":true,"score":15.0,"required_score":15.0,"action":"reject",)"
    R"("symbols":{"GTUBE":{"name":"GTUBE","score":0.0,"metric_score":0.0}},)"
    R"("messages":{"smtp_message":"Gtube pattern"},"message-id":"undef","time_real":0.05})";

struct ReplyCase {
  const char* name;
  std::string wire;
  State state;  // of the HTTP reader after the whole reply and the close
  int status;
  bool parsed;  // the body is a usable result
  RspamdAction action;
  std::string score;
  size_t symbols;
  size_t addHeaders;
  const char* problem;  // a part of the problem's text ("" for none)
};

std::string Json(const std::string& action, const std::string& rest = "") {
  return R"({"score":1.5,"required_score":15,"action":")" + action + "\"" + rest + "}";
}

const std::vector<ReplyCase>& Cases() {
  static const std::vector<ReplyCase> cases = {
      // Each action.
      {"no action", Http(Json("no action")), State::kComplete, 200, true, RspamdAction::kNoAction,
       "1.5", 0, 0, ""},
      {"greylist", Http(Json("greylist")), State::kComplete, 200, true, RspamdAction::kGreylist,
       "1.5", 0, 0, ""},
      {"add header", Http(kAddHeader), State::kComplete, 200, true, RspamdAction::kAddHeader, "8.0",
       1, 1, ""},
      {"rewrite subject", Http(Json("rewrite subject", R"(,"subject":"[SPAM] hi")")),
       State::kComplete, 200, true, RspamdAction::kRewriteSubject, "1.5", 0, 0, ""},
      {"soft reject", Http(Json("soft reject")), State::kComplete, 200, true,
       RspamdAction::kSoftReject, "1.5", 0, 0, ""},
      {"reject (GTUBE)", Http(kGtube), State::kComplete, 200, true, RspamdAction::kReject, "15.0",
       1, 0, ""},
      {"milter fields in every form",
       Http(Json("add header",
                 R"(,"milter":{"add_headers":{"X-A":"1","X-B":{"value":"2","order":0},)"
                 R"("X-C":["3",{"value":"4"}]},"remove_headers":{"X-Old":0}})")),
       State::kComplete, 200, true, RspamdAction::kAddHeader, "1.5", 0, 4, ""},
      {"escapes and blanks", Http(" \r\n" + Json("no action", R"(,"x":"a\u00e9\ud83d\ude00\n")")),
       State::kComplete, 200, true, RspamdAction::kNoAction, "1.5", 0, 0, ""},
      {"no Content-Length: to the close", "HTTP/1.0 200 OK\r\n\r\n" + Json("no action"),
       State::kComplete, 200, true, RspamdAction::kNoAction, "1.5", 0, 0, ""},
      {"LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}", State::kComplete, 200, false,
       RspamdAction::kNoAction, "", 0, 0, "has no action"},
      // HTTP status other than 200: read whole, then refused by the caller.
      {"HTTP 500", Http(R"({"error":"bad things"})", "500 Internal Server Error"), State::kComplete,
       500, false, RspamdAction::kNoAction, "", 0, 0, "bad things"},
      {"HTTP 401", Http(R"({"error":"Unauthorized"})", "401 Unauthorized"), State::kComplete, 401,
       false, RspamdAction::kNoAction, "", 0, 0, "Unauthorized"},
      {"HTTP 204", "HTTP/1.1 204 No Content\r\n\r\n", State::kComplete, 204, false,
       RspamdAction::kNoAction, "", 0, 0, "not JSON"},
      // Unknown action and wrong types: the reply is unusable.
      {"unknown action", Http(Json("discard")), State::kComplete, 200, false,
       RspamdAction::kNoAction, "", 0, 0, "unknown action: discard"},
      {"action not a string", Http(R"({"score":1,"required_score":2,"action":3})"),
       State::kComplete, 200, false, RspamdAction::kNoAction, "", 0, 0, "not a string"},
      {"score a string", Http(R"({"score":"1","required_score":2,"action":"reject"})"),
       State::kComplete, 200, false, RspamdAction::kNoAction, "", 0, 0, "numeric score"},
      {"no required_score", Http(R"({"score":1,"action":"reject"})"), State::kComplete, 200, false,
       RspamdAction::kNoAction, "", 0, 0, "required_score"},
      {"symbols an array", Http(Json("reject", R"(,"symbols":[])")), State::kComplete, 200, false,
       RspamdAction::kNoAction, "", 0, 0, "symbols are not an object"},
      {"symbol a number", Http(Json("reject", R"(,"symbols":{"A":1})")), State::kComplete, 200,
       false, RspamdAction::kNoAction, "", 0, 0, "is not an object"},
      {"option a number", Http(Json("reject", R"(,"symbols":{"A":{"options":[1]}})")),
       State::kComplete, 200, false, RspamdAction::kNoAction, "", 0, 0, "non-string option"},
      {"subject a number", Http(Json("rewrite subject", R"(,"subject":7)")), State::kComplete, 200,
       false, RspamdAction::kNoAction, "", 0, 0, "subject is not a string"},
      {"milter a string", Http(Json("reject", R"(,"milter":"x")")), State::kComplete, 200, false,
       RspamdAction::kNoAction, "", 0, 0, "milter is not an object"},
      {"add_headers value a number", Http(Json("reject", R"(,"milter":{"add_headers":{"X-A":5}})")),
       State::kComplete, 200, false, RspamdAction::kNoAction, "", 0, 0,
       "neither a string nor an object"},
      {"a top-level array", Http("[1,2]"), State::kComplete, 200, false, RspamdAction::kNoAction,
       "", 0, 0, "not a JSON object"},
      // Malformed JSON.
      {"JSON cut", Http(R"({"score":1,"action":"reje)"), State::kComplete, 200, false,
       RspamdAction::kNoAction, "", 0, 0, "not closed"},
      {"JSON trailing bytes", Http(Json("no action") + "x"), State::kComplete, 200, false,
       RspamdAction::kNoAction, "", 0, 0, "goes on after"},
      {"JSON bad escape", Http(Json("no action", R"(,"x":"\q")")), State::kComplete, 200, false,
       RspamdAction::kNoAction, "", 0, 0, "bad JSON escape"},
      {"JSON lone surrogate", Http(Json("no action", R"(,"x":"\ud800")")), State::kComplete, 200,
       false, RspamdAction::kNoAction, "", 0, 0, "lone surrogate"},
      {"JSON raw line break in a string", Http(Json("no action", ",\"x\":\"a\nb\"")),
       State::kComplete, 200, false, RspamdAction::kNoAction, "", 0, 0, "control character"},
      {"JSON nested too deep",
       Http(Json("no action", ",\"x\":" + std::string(40, '[') + std::string(40, ']'))),
       State::kComplete, 200, false, RspamdAction::kNoAction, "", 0, 0, "nested deeper"},
      {"JSON bad number", Http(R"({"score":01,"required_score":2,"action":"reject"})"),
       State::kComplete, 200, false, RspamdAction::kNoAction, "", 0, 0, "goes on|'"},
      // Malformed HTTP.
      {"not HTTP", "SPAMD/1.1 0 EX_OK\r\n\r\n", State::kMalformed, 0, false,
       RspamdAction::kNoAction, "", 0, 0, "not an HTTP reply"},
      {"bad status code", "HTTP/1.1 2x0 OK\r\n\r\n", State::kMalformed, 0, false,
       RspamdAction::kNoAction, "", 0, 0, "bad HTTP status"},
      {"an interim status", "HTTP/1.1 100 Continue\r\n\r\n", State::kMalformed, 0, false,
       RspamdAction::kNoAction, "", 0, 0, "bad HTTP status"},
      {"bad length", Http("{}", "200 OK", "Content-Length: -4\r\n"), State::kMalformed, 200, false,
       RspamdAction::kNoAction, "", 0, 0, "bad Content-Length"},
      {"two lengths", Http("{}", "200 OK", "Content-Length: 2\r\n"), State::kMalformed, 200, false,
       RspamdAction::kNoAction, "", 0, 0, "bad Content-Length"},
      {"length above the limit", "HTTP/1.1 200 OK\r\nContent-Length: 9999999\r\n\r\n{}",
       State::kMalformed, 200, false, RspamdAction::kNoAction, "", 0, 0, "--rspamd-max-reply"},
      {"chunked", Http("{}", "200 OK", "Transfer-Encoding: chunked\r\n"), State::kMalformed, 200,
       false, RspamdAction::kNoAction, "", 0, 0, "Transfer-Encoding"},
      {"a folded header line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\n\r\n", State::kMalformed, 200,
       false, RspamdAction::kNoAction, "", 0, 0, "folds"},
      {"a header line without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", State::kMalformed,
       200, false, RspamdAction::kNoAction, "", 0, 0, "without a name"},
      // Truncated, and too much.
      {"nothing at all", "", State::kMalformed, 0, false, RspamdAction::kNoAction, "", 0, 0,
       "without a reply"},
      {"status line cut", "HTTP/1.1 20", State::kMalformed, 0, false, RspamdAction::kNoAction, "",
       0, 0, "head did not end"},
      {"body cut", Http(kGtube).substr(0, Http(kGtube).size() - 5), State::kMalformed, 200, false,
       RspamdAction::kNoAction, "", 0, 0, "truncated rspamd reply ("},
      {"body longer than its length", Http(Json("no action")) + "xyz", State::kMalformed, 200,
       false, RspamdAction::kNoAction, "", 0, 0, "more than its Content-Length"},
      {"a body after a length of 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n{}",
       State::kMalformed, 200, false, RspamdAction::kNoAction, "", 0, 0,
       "more than its Content-Length"},
  };
  return cases;
}

constexpr size_t kMaxBody = 64 * 1024;

State FeedAll(const std::string& wire, const std::vector<size_t>& cuts, HttpReplyReader* reader) {
  size_t from = 0;
  for (size_t cut : cuts) {
    reader->Feed(std::string_view(wire).substr(from, cut - from));
    from = cut;
  }
  reader->Feed(std::string_view(wire).substr(from));
  return reader->Finish();
}

bool ProblemMatches(const std::string& problem, const std::string& wanted) {
  // "a|b": either.
  size_t start = 0;
  for (;;) {
    const size_t bar = wanted.find('|', start);
    if (problem.find(wanted.substr(start, bar - start)) != std::string::npos) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

void ExpectCase(const ReplyCase& c, const HttpReplyReader& reader, State state,
                const std::string& where) {
  ASSERT_EQ(state, c.state) << c.name << where << ": " << reader.problem();
  if (state != State::kComplete) {
    EXPECT_TRUE(ProblemMatches(reader.problem(), c.problem))
        << c.name << where << ": " << reader.problem();
    return;
  }
  EXPECT_EQ(reader.reply().status, c.status) << c.name << where;
  RspamdResult result;
  std::string problem;
  const bool parsed = ParseRspamdResult(reader.reply().body, &result, &problem);
  // Only a 200 carries a verdict; whatever else it holds is an error.
  EXPECT_EQ(parsed && reader.reply().status == 200, c.parsed) << c.name << where << ": " << problem;
  if (!c.parsed) {
    if (reader.reply().status == 200 || !parsed) {
      EXPECT_TRUE(ProblemMatches(problem, c.problem)) << c.name << where << ": " << problem;
    }
    return;
  }
  EXPECT_EQ(result.action, c.action) << c.name << where;
  EXPECT_EQ(result.score, c.score) << c.name << where;
  EXPECT_EQ(result.symbols.size(), c.symbols) << c.name << where;
  EXPECT_EQ(result.addHeaders.size(), c.addHeaders) << c.name << where;
}

TEST(RspamdReplyTest, EveryCaseWhole) {
  for (const ReplyCase& c : Cases()) {
    HttpReplyReader reader(kMaxBody);
    ExpectCase(c, reader, FeedAll(c.wire, {}, &reader), "");
  }
}

TEST(RspamdReplyTest, EveryCaseAtEverySplitPointAndByteByByte) {
  for (const ReplyCase& c : Cases()) {
    for (size_t split = 0; split <= c.wire.size(); ++split) {
      HttpReplyReader reader(kMaxBody);
      ExpectCase(c, reader, FeedAll(c.wire, {split}, &reader), " @" + std::to_string(split));
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.wire.size(); ++i) everyByte.push_back(i);
    HttpReplyReader reader(kMaxBody);
    ExpectCase(c, reader, FeedAll(c.wire, everyByte, &reader), " byte by byte");
  }
}

TEST(RspamdReplyTest, TheFieldsOfAReplyAreRead) {
  HttpReplyReader reader(kMaxBody);
  ASSERT_EQ(FeedAll(Http(kAddHeader), {}, &reader), State::kComplete);
  RspamdResult result;
  std::string problem;
  ASSERT_TRUE(ParseRspamdResult(reader.reply().body, &result, &problem)) << problem;
  EXPECT_EQ(result.actionText, "add header");
  EXPECT_EQ(result.requiredScore, "15.0");
  ASSERT_EQ(result.symbols.size(), 1u);
  EXPECT_EQ(result.symbols[0].name, "POP3GUARD_TEST");
  EXPECT_EQ(result.symbols[0].score, "8.0");
  EXPECT_EQ(result.symbols[0].options, std::vector<std::string>{"marker"});
  ASSERT_EQ(result.addHeaders.size(), 1u);
  EXPECT_EQ(result.addHeaders[0].name, "X-Test-Added");
  EXPECT_EQ(result.addHeaders[0].value, "from the test rule");
  EXPECT_FALSE(result.subject.has_value());

  ASSERT_TRUE(ParseRspamdResult(Json("rewrite subject", R"(,"subject":"=?UTF-8?B?w6k=?= x")"),
                                &result, &problem));
  EXPECT_EQ(result.subject, "=?UTF-8?B?w6k=?= x");
  ASSERT_TRUE(ParseRspamdResult(Json("add header", R"(,"milter":{"remove_headers":["X-A","X-B"]})"),
                                &result, &problem));
  EXPECT_EQ(result.removeHeaders, (std::vector<std::string>{"X-A", "X-B"}));
}

TEST(RspamdReplyTest, HugeRepliesAreRefused) {
  // A body beyond the limit, with and without a length.
  const std::string big = Json("no action", ",\"x\":\"" + std::string(kMaxBody, 'a') + "\"");
  HttpReplyReader withLength(kMaxBody);
  EXPECT_EQ(FeedAll(Http(big), {}, &withLength), State::kMalformed);
  EXPECT_NE(withLength.problem().find("--rspamd-max-reply"), std::string::npos);
  HttpReplyReader toClose(kMaxBody);
  EXPECT_EQ(FeedAll("HTTP/1.1 200 OK\r\n\r\n" + big, {}, &toClose), State::kMalformed);
  EXPECT_NE(toClose.problem().find("larger than 65536 bytes"), std::string::npos)
      << toClose.problem();
  // A head that never ends.
  HttpReplyReader endless(kMaxBody);
  endless.Feed("HTTP/1.1 200 OK\r\n");
  State state = State::kMore;
  for (int i = 0; i < 1000 && state == State::kMore; ++i) {
    state = endless.Feed("X-Filler: " + std::string(100, 'f') + "\r\n");
  }
  EXPECT_EQ(state, State::kMalformed);
  EXPECT_NE(endless.problem().find("longer than 16 KiB"), std::string::npos);
  // Too many symbols, too many values.
  std::string symbols;
  for (size_t i = 0; i <= kMaxRspamdSymbols; ++i) {
    symbols += (i == 0 ? "" : ",") + ("\"S" + std::to_string(i) + "\":{}");
  }
  RspamdResult result;
  std::string problem;
  EXPECT_FALSE(
      ParseRspamdResult(Json("reject", ",\"symbols\":{" + symbols + "}"), &result, &problem));
  EXPECT_NE(problem.find("more than 1000 symbols"), std::string::npos) << problem;
  std::string many = "[";
  for (int i = 0; i < 60000; ++i) many += i == 0 ? "0" : ",0";
  EXPECT_FALSE(ParseRspamdResult(Json("reject", ",\"x\":" + many + "]"), &result, &problem));
  EXPECT_NE(problem.find("more than 50000 JSON values"), std::string::npos) << problem;
}

TEST(JsonReaderTest, ValuesOfEachKind) {
  JsonValue value;
  std::string problem;
  ASSERT_TRUE(ParseJson(R"({"a":[true,false,null,-1.5e+3,"\"\\\/\b\f\n\r\t\u0041"],"b":{}})",
                        JsonLimits{}, &value, &problem))
      << problem;
  const JsonValue* a = value.Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 5u);
  EXPECT_TRUE(a->items[0].boolean);
  EXPECT_EQ(a->items[2].type, JsonValue::Type::kNull);
  EXPECT_EQ(a->items[3].text, "-1.5e+3");
  EXPECT_EQ(a->items[4].text, "\"\\/\b\f\n\r\tA");
  EXPECT_TRUE(value.Find("b")->IsObject());
  EXPECT_EQ(value.Find("c"), nullptr);
  for (const char* bad : {"", "{", "[1,]", "{\"a\"}", "{\"a\":1,}", "tru", "1.", "-", "1e",
                          "\"\\u12\"", "{1:2}", "[1 2]"}) {
    EXPECT_FALSE(ParseJson(bad, JsonLimits{}, &value, &problem)) << bad;
    EXPECT_FALSE(problem.empty()) << bad;
  }
}

}  // namespace
}  // namespace checker
