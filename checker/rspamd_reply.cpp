#include "checker/rspamd_reply.h"

#include <algorithm>

#include "checker/header_text.h"
#include "checker/json_reader.h"
#include "checker/notice.h"
#include "framework/decimal_text.h"

namespace checker {

namespace {

constexpr std::string_view kHttpPrefix = "HTTP/1.";
// The JSON of a reply: a few levels (reply, symbols, symbol, options).
constexpr JsonLimits kRspamdJsonLimits{8, 50000};

}  // namespace

HttpReplyReader::State HttpReplyReader::Fail(std::string problem) {
  problem_ = std::move(problem);
  state_ = State::kMalformed;
  return state_;
}

HttpReplyReader::State HttpReplyReader::Feed(std::string_view bytes) {
  if (state_ != State::kMore) {
    if (state_ == State::kComplete && !bytes.empty()) {
      return Fail("rspamd sent more than its Content-Length");
    }
    return state_;
  }
  if (headDone_) {
    const size_t limit = toClose_ ? maxBody_ : bodyLength_;
    if (reply_.body.size() + bytes.size() > limit) {
      return Fail(toClose_ ? "rspamd's reply is larger than " + std::to_string(maxBody_) +
                                 " bytes (--rspamd-max-reply)"
                           : std::string("rspamd sent more than its Content-Length"));
    }
    reply_.body.append(bytes);
    if (!toClose_ && reply_.body.size() == bodyLength_) {
      state_ = State::kComplete;
    }
    return state_;
  }
  const size_t before = head_.size();
  head_.append(bytes.substr(0, kMaxHead + 4 - std::min(kMaxHead + 4, before)));
  // Only a line break near the new bytes can begin the blank line.
  const size_t from = before >= 2 ? before - 2 : 0;
  for (size_t pos = head_.find('\n', from); pos != std::string::npos;
       pos = head_.find('\n', pos + 1)) {
    size_t next = pos + 1;
    if (next < head_.size() && head_[next] == '\r') {
      ++next;
    }
    if (next < head_.size() && head_[next] == '\n') {
      const size_t bodyStart = next + 1;
      const std::string head = head_.substr(0, pos);
      head_.clear();
      // A reply complete with its head (no body) must still have nothing
      // after it: the rest of this piece is fed as body too.
      if (ParseHead(head) == State::kMalformed) {
        return state_;
      }
      return bodyStart > before ? Feed(bytes.substr(bodyStart - before)) : state_;
    }
  }
  if (head_.size() >= kMaxHead + 4) {
    return Fail("rspamd's reply head is longer than 16 KiB");
  }
  return state_;
}

HttpReplyReader::State HttpReplyReader::ParseHead(std::string_view head) {
  headDone_ = true;
  size_t lineEnd = std::min(head.find('\n'), head.size());
  const std::string_view status = TrimLine(head.substr(0, lineEnd));
  // HTTP/1.1 200 OK
  if (status.substr(0, kHttpPrefix.size()) != kHttpPrefix || status.size() < 12 ||
      status[8] != ' ' || (status.size() > 12 && status[12] != ' ')) {
    return Fail("not an HTTP reply: " + CleanDetail(status, 80));
  }
  size_t code = 0;
  if (!framework::ParseDecimal(status.substr(9, 3), {.max = 999, .maxDigits = 12}, &code) ||
      code < 200) {
    return Fail("a bad HTTP status line: " + CleanDetail(status, 80));
  }
  reply_.status = static_cast<int>(code);
  reply_.reason = status.size() > 13 ? CleanDetail(status.substr(13), 80) : std::string();
  bool haveLength = false;
  size_t lineStart = lineEnd + 1;
  while (lineStart < head.size()) {
    lineEnd = std::min(head.find('\n', lineStart), head.size());
    const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    if (!line.empty() && IsBlank(line.front())) {
      return Fail("rspamd's reply folds a header line");
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Fail("an HTTP header line without a name: " + CleanDetail(line, 80));
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimLine(line.substr(colon + 1));
    if (IEquals(name, "Content-Length")) {
      if (haveLength ||
          !framework::ParseDecimal(value, {.max = maxBody_, .maxDigits = 12}, &bodyLength_)) {
        return Fail("rspamd sent a bad Content-Length (or one above " + std::to_string(maxBody_) +
                    " bytes, --rspamd-max-reply): " + CleanDetail(value, 40));
      }
      haveLength = true;
    } else if (IEquals(name, "Transfer-Encoding")) {
      // Asked with HTTP/1.1 and Connection: close, rspamd sends a length.
      return Fail("rspamd sent a Transfer-Encoding, which is not taken: " + CleanDetail(value, 40));
    }
  }
  if (code == 204 || code == 304) {
    bodyLength_ = 0;
    haveLength = true;
  }
  toClose_ = !haveLength;
  if (haveLength && bodyLength_ == 0) {
    state_ = State::kComplete;
  }
  return state_;
}

HttpReplyReader::State HttpReplyReader::Finish() {
  if (state_ != State::kMore) {
    return state_;
  }
  if (headDone_ && toClose_) {
    state_ = State::kComplete;
    return state_;
  }
  if (!headDone_) {
    return Fail(head_.empty() ? "rspamd closed the connection without a reply"
                              : "truncated rspamd reply (the head did not end)");
  }
  return Fail("truncated rspamd reply (" + std::to_string(reply_.body.size()) + " of " +
              std::to_string(bodyLength_) + " bytes)");
}

namespace {

bool ActionOf(std::string_view text, RspamdAction* out) {
  static constexpr std::pair<std::string_view, RspamdAction> kActions[] = {
      {"no action", RspamdAction::kNoAction},
      {"greylist", RspamdAction::kGreylist},
      {"add header", RspamdAction::kAddHeader},
      {"rewrite subject", RspamdAction::kRewriteSubject},
      {"soft reject", RspamdAction::kSoftReject},
      {"reject", RspamdAction::kReject},
  };
  for (const auto& [name, action] : kActions) {
    if (text == name) {
      *out = action;
      return true;
    }
  }
  return false;
}

bool Problem(std::string* problem, std::string text) {
  *problem = std::move(text);
  return false;
}

// One add_headers entry: a string, {"value": "...", "order": N}, or an
// array of those (the field added more than once).
bool AddHeaderValues(const std::string& name, const JsonValue& value, std::vector<RspamdField>* out,
                     std::string* problem) {
  if (value.IsString()) {
    out->push_back({name, value.text});
    return true;
  }
  if (value.IsObject()) {
    const JsonValue* text = value.Find("value");
    if (text == nullptr || !text->IsString()) {
      return Problem(problem, "rspamd's milter.add_headers entry without a string value");
    }
    out->push_back({name, text->text});
    return true;
  }
  if (value.IsArray()) {
    for (const JsonValue& item : value.items) {
      if (item.IsArray() || !AddHeaderValues(name, item, out, problem)) {
        return item.IsArray() ? Problem(problem, "rspamd's milter.add_headers entry nests arrays")
                              : false;
      }
    }
    return true;
  }
  return Problem(problem, "rspamd's milter.add_headers entry is neither a string nor an object");
}

bool ReadMilter(const JsonValue& milter, RspamdResult* out, std::string* problem) {
  if (!milter.IsObject()) {
    return Problem(problem, "rspamd's milter is not an object");
  }
  if (const JsonValue* add = milter.Find("add_headers")) {
    if (!add->IsObject()) {
      return Problem(problem, "rspamd's milter.add_headers is not an object");
    }
    for (const JsonMember& member : add->members) {
      if (!AddHeaderValues(member.name, member.value, &out->addHeaders, problem)) {
        return false;
      }
    }
  }
  if (const JsonValue* remove = milter.Find("remove_headers")) {
    if (remove->IsObject()) {
      for (const JsonMember& member : remove->members) {
        out->removeHeaders.push_back(member.name);
      }
    } else if (remove->IsArray()) {
      for (const JsonValue& item : remove->items) {
        if (!item.IsString()) {
          return Problem(problem, "rspamd's milter.remove_headers holds a non-string");
        }
        out->removeHeaders.push_back(item.text);
      }
    } else {
      return Problem(problem, "rspamd's milter.remove_headers is neither an object nor an array");
    }
  }
  return true;
}

bool ReadSymbols(const JsonValue& symbols, RspamdResult* out, std::string* problem) {
  if (!symbols.IsObject()) {
    return Problem(problem, "rspamd's symbols are not an object");
  }
  if (symbols.members.size() > kMaxRspamdSymbols) {
    return Problem(problem, "rspamd's reply names more than " + std::to_string(kMaxRspamdSymbols) +
                                " symbols");
  }
  for (const JsonMember& member : symbols.members) {
    const std::string& key = member.name;
    const JsonValue& value = member.value;
    if (!value.IsObject()) {
      return Problem(problem, "rspamd's symbol " + CleanDetail(key, 60) + " is not an object");
    }
    RspamdSymbol symbol;
    symbol.name = key;
    if (const JsonValue* score = value.Find("score")) {
      if (!score->IsNumber()) {
        return Problem(problem, "rspamd's symbol " + CleanDetail(key, 60) + " has a bad score");
      }
      symbol.score = score->text;
    }
    if (const JsonValue* options = value.Find("options")) {
      if (!options->IsArray() || options->items.size() > kMaxRspamdOptions) {
        return Problem(problem, "rspamd's symbol " + CleanDetail(key, 60) +
                                    " has bad options (an array of up to " +
                                    std::to_string(kMaxRspamdOptions) + " strings is taken)");
      }
      for (const JsonValue& option : options->items) {
        if (!option.IsString()) {
          return Problem(problem,
                         "rspamd's symbol " + CleanDetail(key, 60) + " has a non-string option");
        }
        symbol.options.push_back(option.text);
      }
    }
    out->symbols.push_back(std::move(symbol));
  }
  return true;
}

}  // namespace

bool ParseRspamdResult(std::string_view body, RspamdResult* out, std::string* problem) {
  *out = RspamdResult();
  JsonValue root;
  std::string jsonProblem;
  if (!ParseJson(body, kRspamdJsonLimits, &root, &jsonProblem)) {
    return Problem(problem, "rspamd's reply is not JSON: " + jsonProblem);
  }
  if (!root.IsObject()) {
    return Problem(problem, "rspamd's reply is not a JSON object");
  }
  const JsonValue* action = root.Find("action");
  if (action == nullptr) {
    const JsonValue* error = root.Find("error");
    if (error != nullptr && error->IsString()) {
      return Problem(problem, "rspamd answered an error: " + CleanDetail(error->text, 120));
    }
    return Problem(problem, "rspamd's reply has no action");
  }
  if (!action->IsString()) {
    return Problem(problem, "rspamd's action is not a string");
  }
  if (!ActionOf(action->text, &out->action)) {
    return Problem(problem, "rspamd answered an unknown action: " + CleanDetail(action->text, 60));
  }
  out->actionText = action->text;
  const JsonValue* score = root.Find("score");
  const JsonValue* required = root.Find("required_score");
  if (score == nullptr || !score->IsNumber() || required == nullptr || !required->IsNumber()) {
    return Problem(problem, "rspamd's reply lacks a numeric score or required_score");
  }
  out->score = score->text;
  out->requiredScore = required->text;
  if (const JsonValue* symbols = root.Find("symbols")) {
    if (!ReadSymbols(*symbols, out, problem)) {
      return false;
    }
  }
  if (const JsonValue* subject = root.Find("subject")) {
    if (!subject->IsString()) {
      return Problem(problem, "rspamd's subject is not a string");
    }
    out->subject = subject->text;
  }
  if (const JsonValue* milter = root.Find("milter")) {
    if (!ReadMilter(*milter, out, problem)) {
      return false;
    }
  }
  return true;
}

}  // namespace checker
