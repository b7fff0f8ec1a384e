#include "fuzz/dialogue_model.h"

#include <utility>

#include "host/host_types.h"
#include "tests/content/transform_model.h"

namespace fuzz {

namespace {

constexpr size_t kStatusLineLimit = 1024;
constexpr std::string_view kEmptyBody = ".\r\n";
// The longest tail of an open client line that waits for the rest of it.
constexpr size_t kHeldLineLimit = 1024;

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether `bytes` begin with `word` when upper-cased, or could still do so.
// 1: they do; 0: they might (a proper prefix); -1: they do not.
int BeginsNoCase(std::string_view bytes, std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (i == bytes.size()) {
      return 0;
    }
    if (Upper(bytes[i]) != word[i]) {
      return -1;
    }
  }
  return 1;
}

// The same for the exact bytes of a continuation beginning.
int BeginsExactly(std::string_view bytes, std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (i == bytes.size()) {
      return 0;
    }
    if (bytes[i] != word[i]) {
      return -1;
    }
  }
  return 1;
}

}  // namespace

DialogueModel::DialogueModel(CheckPlan plan) : plan_(std::move(plan)) {
  due_.push_back(Answer::kStatus);  // the greeting
}

void DialogueModel::Expect(Expectation::Kind kind, std::string_view bytes, uint32_t status) {
  Expectation expectation;
  expectation.kind = kind;
  expectation.bytes = bytes;
  expectation.status = status;
  Expect(std::move(expectation));
}

std::vector<Expectation> DialogueModel::TakeExpected() { return std::exchange(expected_, {}); }

size_t DialogueModel::KeepAlivesPending() const {
  size_t count = 0;
  for (const Answer answer : due_) {
    count += answer == Answer::kKeepAlive ? 1 : 0;
  }
  return count;
}

void DialogueModel::Fail() {
  if (!failed_) {
    failed_ = true;
    if (repliesBehindBody_) {
      expected_[*repliesBehindBody_].skippable = true;
    }
    Expect(Expectation::Kind::kFailure);  // not when a check's notice ends it
  }
}

bool DialogueModel::KeepAliveMaySend() const {
  if (serverLineOpen_ || saslOpen_) {
    return false;
  }
  for (const Answer answer : due_) {
    if (answer == Answer::kUnknown || answer == Answer::kStls) {
      return false;
    }
  }
  // The unknown command whose body is being read is still due too.
  return !unknownOk_;
}

DialogueModel::Begin DialogueModel::Classify(std::string_view bytes, bool continuationAllowed) {
  bool undecided = false;
  const int ok = BeginsNoCase(bytes, "+OK");
  if (ok == 1) return Begin::kPositive;
  undecided |= ok == 0;
  const int err = BeginsNoCase(bytes, "-ERR");
  if (err == 1) return Begin::kNegative;
  undecided |= err == 0;
  // A continuation where none may come is found out once it is one: "+"
  // CR waits for its LF like any status line beginning.
  for (const std::string_view continuation : {"+ ", "+\r\n", "+\n"}) {
    const int c = BeginsExactly(bytes, continuation);
    if (c == 1) return continuationAllowed ? Begin::kContinuation : Begin::kOther;
    undecided |= c == 0;
  }
  return undecided ? Begin::kUndecided : Begin::kOther;
}

// Client side.

void DialogueModel::ClientChunk(std::string_view chunk) {
  if (failed_) {
    return;  // nothing more goes anywhere; a notice may come
  }
  // Whole lines go; the tail of the open line waits, unless it is too long.
  std::string all = held_ + std::string(chunk);
  const size_t lastLf = all.rfind('\n');
  const size_t tail = lastLf == std::string::npos ? all.size() : all.size() - lastLf - 1;
  std::string going;
  if (holdLines_ && tail <= kHeldLineLimit) {
    held_ = all.substr(all.size() - tail);
    going = all.substr(0, all.size() - tail);
  } else {
    held_.clear();
    going = std::move(all);
  }
  for (const char c : going) {
    if (lineCr_ && c != '\n') {
      Fail();  // a CR inside a line: the bytes are refused
      return;
    }
    if (c == '\n') {
      lineCr_ = false;
      LineEnded();
      line_.clear();
    } else if (c == '\r') {
      lineCr_ = true;
    } else {
      line_ += c;
    }
  }
  if (!going.empty()) {
    serverLineOpen_ = going.back() != '\n';
    Expect(Expectation::Kind::kToServer, going);
  }
}

DialogueModel::Answer DialogueModel::LineAnswer() const {
  if (saslOpen_) {
    return Answer::kSasl;
  }
  size_t wordEnd = 0;
  while (wordEnd < line_.size() && !IsBlank(line_[wordEnd])) {
    ++wordEnd;
  }
  std::string word;
  for (size_t i = 0; i < wordEnd; ++i) {
    word += Upper(line_[i]);
  }
  bool argument = false;
  for (size_t i = wordEnd; i < line_.size(); ++i) {
    argument |= !IsBlank(line_[i]);
  }
  if (word.size() >= 16) {
    return Answer::kUnknown;
  }
  for (const std::string_view one :
       {"USER", "PASS", "APOP", "QUIT", "STAT", "DELE", "NOOP", "RSET", "UTF8"}) {
    if (word == one) return Answer::kStatus;
  }
  if (word == "STLS") return Answer::kStls;
  if (word == "RETR" || word == "TOP") return Answer::kMessage;
  if (word == "CAPA") return Answer::kMultiLine;
  if (word == "LIST" || word == "UIDL" || word == "LANG") {
    return argument ? Answer::kStatus : Answer::kMultiLine;
  }
  if (word == "AUTH") return argument ? Answer::kSasl : Answer::kMultiLine;
  return Answer::kUnknown;
}

void DialogueModel::LineEnded() {
  // An unknown command answered "+OK" with nothing behind it and no body
  // begun: the client took the answer as one line.
  if (unknownOk_ && !inBody_ && due_.size() == 1) {
    unknownOk_ = false;
    due_.pop_front();
  }
  const Answer answer = LineAnswer();
  if (answer == Answer::kSasl) {
    saslOpen_ = true;
  }
  due_.push_back(answer);
}

// Server side.

void DialogueModel::ServerChunk(std::string_view chunk) {
  if (failed_) {
    return;
  }
  server_.append(chunk);
  Advance();
  repliesBehindBody_.reset();
  if (noticeOwed_) {
    failed_ = true;  // the failed check's notice ended the session
  }
}

void DialogueModel::Advance() {
  while (!failed_ && cursor_ < server_.size()) {
    bool consumed = false;
    if (inBody_) {
      consumed = TakeBody();
    } else if (due_.empty()) {
      Fail();  // nothing is due
    } else if (unknownOk_) {
      if (due_.size() == 1) {
        inBody_ = true;  // whatever comes is its body
        bodySearch_ = cursor_;
        consumed = true;
      } else {
        const Begin begin = Classify(std::string_view(server_).substr(cursor_), true);
        if (begin == Begin::kOther) {
          inBody_ = true;
          bodySearch_ = cursor_;
          consumed = true;
        } else if (begin != Begin::kUndecided) {
          Fail();  // cannot be told from the next answer
        }
      }
    } else {
      consumed = TakeStatusLine();
    }
    if (!consumed) {
      return;
    }
  }
}

bool DialogueModel::TakeStatusLine() {
  const Answer front = due_.front();
  const std::string_view rest = std::string_view(server_).substr(cursor_);
  const Begin begin = Classify(rest, front == Answer::kSasl);
  if (begin == Begin::kUndecided) {
    return false;
  }
  if (begin == Begin::kOther) {
    Fail();
    return false;
  }
  // The line is judged once its LF has come.
  const size_t lf = rest.substr(0, kStatusLineLimit).find('\n');
  if (lf == std::string_view::npos) {
    if (rest.size() >= kStatusLineLimit) {
      Fail();  // no LF within the first 1024 bytes
    }
    return false;
  }
  const size_t end = lf + 1;
  const std::string_view line = rest.substr(0, end);
  const size_t cr = line.find('\r');
  if (cr != std::string_view::npos && cr + 2 != end) {
    Fail();  // a CR inside the line
    return false;
  }
  cursor_ += end;
  const bool exactOk = line.starts_with("+OK");
  if (front == Answer::kKeepAlive) {
    due_.pop_front();  // stripped
    if (due_.empty() || due_.front() != Answer::kKeepAlive) {
      repliesBehindBody_.reset();
      if (waiting_) {
        ReleaseWaitingMessage();
      }
    }
    return true;
  }
  repliesBehindBody_.reset();
  Expect(Expectation::Kind::kStatusLine, line, exactOk ? PS_PROCESSING : PS_PROCESSED);
  switch (front) {
    case Answer::kMultiLine:
    case Answer::kMessage:
      if (begin == Begin::kPositive) {
        inBody_ = true;
        frontExactOk_ = exactOk;
        bodySearch_ = cursor_;
      } else {
        due_.pop_front();
      }
      break;
    case Answer::kUnknown:
      if (begin == Begin::kPositive) {
        unknownOk_ = true;
      } else {
        due_.pop_front();
      }
      break;
    case Answer::kSasl:
      // A continuation: the exchange goes on, the next line answers it. A
      // final status line closes it (a continuation for a line sent before
      // that does not open it again).
      if (begin != Begin::kContinuation) {
        saslOpen_ = false;
      }
      due_.pop_front();
      break;
    case Answer::kStatus:
    case Answer::kKeepAlive:
    case Answer::kStls:
      due_.pop_front();
      break;
  }
  return true;
}

bool DialogueModel::TakeBody() {
  const std::string_view stream = server_;
  const size_t start = cursor_;
  // The first lone dot between line breaks decides; bytes before
  // bodySearch_ hold none.
  for (size_t p = bodySearch_ > start ? bodySearch_ : start; p < stream.size(); ++p) {
    if (stream[p] != '.' || (p != start && stream[p - 1] != '\n' && stream[p - 1] != '\r')) {
      continue;
    }
    if (p + 1 == stream.size()) {
      bodySearch_ = p;  // what follows the dot has not come
      return false;
    }
    if (stream[p + 1] == '\n') {
      Fail();  // ended by a bare LF
      return false;
    }
    if (stream[p + 1] != '\r') {
      continue;  // a line that begins with a dot
    }
    if (p + 2 == stream.size()) {
      bodySearch_ = p;
      return false;
    }
    const bool crLfBefore =
        p == start || (p >= start + 2 && stream[p - 2] == '\r' && stream[p - 1] == '\n');
    if (stream[p + 2] != '\n' || !crLfBefore) {
      Fail();  // a bare CR after it, or a bare LF or CR before it
      return false;
    }
    cursor_ = p + 3;
    BodyEnded(stream.substr(start, cursor_ - start));
    return true;
  }
  bodySearch_ = stream.size();
  return false;
}

void DialogueModel::BodyEnded(std::string_view body) {
  const Answer front = due_.front();
  const bool clientKeepAlive = front == Answer::kMessage && frontExactOk_;
  due_.pop_front();
  inBody_ = false;
  unknownOk_ = false;
  frontExactOk_ = false;
  if (body == kEmptyBody) {
    Expect(Expectation::Kind::kStatusLine, kEmptyBody, PS_PROCESSED);
    return;
  }
  const size_t index = checks_++;
  const uint32_t intervals = plan_.intervals ? plan_.intervals(index) : 0;
  const uint32_t noops = KeepAliveMaySend() ? intervals : 0;
  Expectation check;
  check.kind = Expectation::Kind::kCheck;
  check.bytes = contenttest::ModelUnstuff(body, true);
  check.intervals = intervals;
  check.noops = noops;
  check.clientKeepAlive = clientKeepAlive;
  check.checkIndex = index;
  const size_t checkAt = expected_.size();
  Expect(std::move(check));
  // The NOOPs sent during the check stand behind everything the client
  // has sent.
  for (uint32_t i = 0; i < noops; ++i) {
    due_.push_back(Answer::kKeepAlive);
  }
  if (!due_.empty() && due_.front() == Answer::kKeepAlive) {
    repliesBehindBody_ = checkAt;
  }
  if (plan_.fails && plan_.fails(index)) {
    // Nothing follows the notice: the keep-alive replies right behind the
    // body are still read (the session may fail on them before the check),
    // nothing else is owed.
    Expect(Expectation::Kind::kCheckNotice);
    noticeOwed_ = true;
  } else if (!due_.empty() && due_.front() == Answer::kKeepAlive) {
    waiting_ = true;
  } else {
    Expect(Expectation::Kind::kMessage);
  }
}

void DialogueModel::ReleaseWaitingMessage() {
  waiting_ = false;
  Expect(Expectation::Kind::kMessage);
}

void DialogueModel::End() {
  if (failed_) {
    return;
  }
  if (waiting_) {
    ReleaseWaitingMessage();
    return;
  }
  if (due_.empty() || inBody_ || unknownOk_ || due_.front() == Answer::kKeepAlive) {
    return;
  }
  const std::string_view rest = std::string_view(server_).substr(cursor_);
  if (rest.empty() || rest.size() >= kStatusLineLimit ||
      rest.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  const Begin begin = Classify(rest, due_.front() == Answer::kSasl);
  if (begin != Begin::kOther) {
    Expect(Expectation::Kind::kStatusLine, rest, PS_PROCESSED);
  }
}

}  // namespace fuzz
