#include "protocol/pop3_dialogue.h"

#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "protocol/ascii_text.h"

namespace pop3 {

namespace {

constexpr uint32_t kInitialCapacity = 16;

// What each known command's answer is, with an argument and without one.
// Any other command word is Answer::kUnknown.
struct CommandAnswer {
  std::string_view word;
  Pop3Dialogue::Answer withArgument;
  Pop3Dialogue::Answer withoutArgument;
  Pop3Dialogue::Command command;
};
using A = Pop3Dialogue::Answer;
using C = Pop3Dialogue::Command;
constexpr CommandAnswer kCommandAnswers[] = {
    {"USER", A::kStatus, A::kStatus, C::kOther},      {"PASS", A::kStatus, A::kStatus, C::kOther},
    {"APOP", A::kStatus, A::kStatus, C::kOther},      {"QUIT", A::kStatus, A::kStatus, C::kOther},
    {"STAT", A::kStatus, A::kStatus, C::kOther},      {"DELE", A::kStatus, A::kStatus, C::kOther},
    {"NOOP", A::kStatus, A::kStatus, C::kNoop},       {"RSET", A::kStatus, A::kStatus, C::kOther},
    {"STLS", A::kStatus, A::kStatus, C::kStls},       {"UTF8", A::kStatus, A::kStatus, C::kOther},
    {"RETR", A::kMessage, A::kMessage, C::kRetr},     {"TOP", A::kMessage, A::kMessage, C::kTop},
    {"CAPA", A::kMultiLine, A::kMultiLine, C::kCapa}, {"LIST", A::kStatus, A::kMultiLine, C::kList},
    {"UIDL", A::kStatus, A::kMultiLine, C::kUidl},    {"LANG", A::kStatus, A::kMultiLine, C::kLang},
    {"AUTH", A::kSasl, A::kMultiLine, C::kAuth},
};

using ascii::IsBlank;
using ascii::Upper;

}  // namespace

Pop3Dialogue::Pop3Dialogue() {
  ring_.reset(new (std::nothrow) Entry[kInitialCapacity]);
  if (ring_ == nullptr) {
    failed_ = true;
    return;
  }
  capacity_ = kInitialCapacity;
  Push({Answer::kStatus, Command::kGreeting});
}

Pop3Dialogue::~Pop3Dialogue() = default;

bool Pop3Dialogue::ClientSent(const uint8_t* data, uint32_t length) {
  for (uint32_t i = 0; i < length && !failed_; ++i) {
    const uint8_t byte = data[i];
    if (byte == '\n') {
      LineEnded();
      continue;
    }
    if (lineHasCr_) {
      // A CR inside a line: one side may end the line there, the other not.
      failed_ = true;
      break;
    }
    if (byte == '\r') {
      lineHasCr_ = true;
      continue;
    }
    if (rawLength_ < kRawLine) {
      rawLine_[rawLength_++] = byte;
    } else {
      rawOverflow_ = true;
    }
    if (lineLength_ < kLineHead) {
      line_[lineLength_++] = Upper(byte);
    } else if (!IsBlank(byte)) {
      // Past the head only an argument's presence matters, and the head is
      // long enough to hold every command word this model knows and the
      // blank behind it.
      lineArgument_ = true;
    }
  }
  return !failed_;
}

bool Pop3Dialogue::KeepAliveSent(uint32_t count) {
  for (uint32_t i = 0; i < count && !failed_; ++i) {
    if (Push({Answer::kKeepAlive, Command::kKeepAlive})) {
      ++keepAlives_;
    }
  }
  return !failed_;
}

bool Pop3Dialogue::Relayed(int32_t side, const uint8_t* data, uint32_t length) {
  if (side == SIDE_CLIENT) {
    return ClientSent(data, length);
  }
  uint32_t i = 0;
  while (i < length && !failed_) {
    i += RelayedServerPart(data + i, length - i);
  }
  return !failed_;
}

uint32_t Pop3Dialogue::RelayedServerPart(const uint8_t* data, uint32_t length) {
  if (failed_) {
    return 0;
  }
  switch (Next()) {
    case Expect::kNothing:
    case Expect::kBodyOrAmbiguous:
      failed_ = true;  // nothing the client could place either
      return 0;
    case Expect::kBodyOrNothing:
      BodyBegan();
      relayBody_.Reset();
      return 0;
    case Expect::kBody: {
      const uint32_t end = relayBody_.Feed(data, length);
      if (relayBody_.Ambiguous()) {
        failed_ = true;  // a client may end the body where this model does not
        return 0;
      }
      if (end == 0) {
        return length;
      }
      BodyEnded();
      relayBody_.Reset();
      return end;
    }
    case Expect::kStatus:
      break;
  }
  uint32_t i = 0;
  while (i < length) {
    const uint8_t byte = data[i++];
    if (relayLineLength_ < kStatusHead) {
      relayHead_[relayLineLength_] = byte;
    }
    ++relayLineLength_;
    const uint32_t head = relayLineLength_ < kStatusHead ? relayLineLength_ : kStatusHead;
    const Front front = Classify(relayHead_, head);
    if (front == Front::kOther ||
        (front == Front::kContinuation && FrontEntry() != Answer::kSasl) ||
        relayLineLength_ > kStatusLineLimit || (front == Front::kUndecided && byte == '\n')) {
      failed_ = true;
      return 0;
    }
    if (byte == '\n') {
      relayLineLength_ = 0;
      StatusCut(front == Front::kPositive   ? Status::kPositive
                : front == Front::kNegative ? Status::kNegative
                                            : Status::kContinuation);
      relayBody_.Reset();
      break;
    }
  }
  return i;
}

bool Pop3Dialogue::CopyFrom(const Pop3Dialogue& other) {
  if (this == &other) {
    return !failed_;
  }
  std::unique_ptr<Entry[]> ring(other.capacity_ != 0 ? new (std::nothrow) Entry[other.capacity_]
                                                     : nullptr);
  if (other.capacity_ != 0 && ring == nullptr) {
    failed_ = true;
    return false;
  }
  for (uint32_t i = 0; i < other.capacity_; ++i) {
    ring[i] = other.ring_[i];
  }
  ring_ = std::move(ring);
  capacity_ = other.capacity_;
  head_ = other.head_;
  count_ = other.count_;
  keepAlives_ = other.keepAlives_;
  unknowns_ = other.unknowns_;
  stls_ = other.stls_;
  inBody_ = other.inBody_;
  unknownOk_ = other.unknownOk_;
  saslOpen_ = other.saslOpen_;
  failed_ = other.failed_;
  lastLine_ = other.lastLine_;
  std::memcpy(line_, other.line_, sizeof line_);
  lineLength_ = other.lineLength_;
  lineArgument_ = other.lineArgument_;
  lineHasCr_ = other.lineHasCr_;
  std::memcpy(rawLine_, other.rawLine_, sizeof rawLine_);
  rawLength_ = other.rawLength_;
  rawOverflow_ = other.rawOverflow_;
  std::memcpy(userName_, other.userName_, sizeof userName_);
  userNameLength_ = other.userNameLength_;
  std::memcpy(relayHead_, other.relayHead_, sizeof relayHead_);
  relayLineLength_ = other.relayLineLength_;
  relayBody_ = other.relayBody_;
  return !failed_;
}

Pop3Dialogue::Front Pop3Dialogue::Classify(const uint8_t* bytes, uint32_t length) {
  if (length == 0) {
    return Front::kUndecided;
  }
  if (bytes[0] == '+') {
    if (length < 2) {
      return Front::kUndecided;
    }
    const uint8_t second = Upper(bytes[1]);
    if (second == ' ' || second == '\n') {
      return Front::kContinuation;
    }
    if (second == '\r') {
      if (length < 3) {
        return Front::kUndecided;
      }
      return bytes[2] == '\n' ? Front::kContinuation : Front::kOther;
    }
    if (second != 'O') {
      return Front::kOther;
    }
    if (length < 3) {
      return Front::kUndecided;
    }
    return Upper(bytes[2]) == 'K' ? Front::kPositive : Front::kOther;
  }
  if (bytes[0] == '-') {
    static constexpr uint8_t kErr[] = {'-', 'E', 'R', 'R'};
    for (uint32_t i = 1; i < sizeof kErr; ++i) {
      if (i >= length) {
        return Front::kUndecided;
      }
      if (Upper(bytes[i]) != kErr[i]) {
        return Front::kOther;
      }
    }
    return Front::kNegative;
  }
  return Front::kOther;
}

Pop3Dialogue::Expect Pop3Dialogue::Next() const {
  if (count_ == 0) {
    return Expect::kNothing;
  }
  if (inBody_) {
    return Expect::kBody;
  }
  if (unknownOk_) {
    return count_ == 1 ? Expect::kBodyOrNothing : Expect::kBodyOrAmbiguous;
  }
  return Expect::kStatus;
}

Pop3Dialogue::Answer Pop3Dialogue::FrontAnswer() const { return FrontEntry(); }

void Pop3Dialogue::StatusCut(Status status) {
  if (count_ == 0 || inBody_ || unknownOk_) {
    return;  // nothing was due: the caller checked Next()
  }
  switch (FrontEntry()) {
    case Answer::kKeepAlive:
      --keepAlives_;
      Pop();
      break;
    case Answer::kStatus:
      Pop();
      break;
    case Answer::kMultiLine:
    case Answer::kMessage:
      if (status == Status::kPositive) {
        inBody_ = true;
      } else {
        Pop();
      }
      break;
    case Answer::kSasl:
      if (status != Status::kContinuation) {
        saslOpen_ = false;  // the exchange's final answer
      }
      Pop();
      break;
    case Answer::kUnknown:
      if (status == Status::kPositive) {
        unknownOk_ = true;
      } else {
        Pop();
      }
      break;
  }
}

void Pop3Dialogue::BodyBegan() {
  if (unknownOk_) {
    unknownOk_ = false;
    inBody_ = true;
  }
}

void Pop3Dialogue::BodyEnded() {
  if (inBody_) {
    Pop();
  }
}

Pop3Dialogue::Entry Pop3Dialogue::EntryOfLine() const {
  return EntryOfHead(line_, lineLength_, lineArgument_);
}

Pop3Dialogue::Entry Pop3Dialogue::EntryOfHead(const uint8_t* head, uint32_t length, bool argument) {
  // The command word: the head up to its first blank.
  uint32_t word = 0;
  while (word < length && !IsBlank(head[word])) {
    ++word;
  }
  if (word == length && length == kLineHead) {
    return {Answer::kUnknown, Command::kOther};  // longer than any command
  }
  for (uint32_t i = word; i < length && !argument; ++i) {
    argument = !IsBlank(head[i]);
  }
  const std::string_view command(reinterpret_cast<const char*>(head), word);
  for (const CommandAnswer& known : kCommandAnswers) {
    if (known.word == command) {
      return {argument ? known.withArgument : known.withoutArgument, known.command};
    }
  }
  return {Answer::kUnknown, Command::kOther};
}

std::optional<Pop3Dialogue::Command> Pop3Dialogue::CommandOf(const uint8_t* bytes, uint32_t length,
                                                             bool complete) {
  // The head as ClientSent keeps it: upper-cased, without CR and LF.
  uint8_t head[kLineHead] = {};
  uint32_t filled = 0;
  bool wordEnded = false;
  for (uint32_t i = 0; i < length && filled < kLineHead; ++i) {
    if (bytes[i] == '\r' || bytes[i] == '\n') {
      continue;
    }
    head[filled++] = Upper(bytes[i]);
    wordEnded = wordEnded || IsBlank(bytes[i]);
  }
  if (!complete && !wordEnded && filled < kLineHead) {
    return std::nullopt;
  }
  return EntryOfHead(head, filled, false).command;
}

void Pop3Dialogue::LineEnded() {
  if (unknownOk_ && count_ == 1) {
    // The client sends on: it took the unknown command's answer as whole.
    Pop();
  }
  if (saslOpen_) {
    Push({Answer::kSasl, Command::kSaslLine});  // an answer of the exchange, not a command
    lastLine_ = Command::kSaslLine;
  } else {
    const Entry entry = EntryOfLine();
    lastLine_ = entry.command;
    if (Push(entry) && entry.answer == Answer::kSasl) {
      saslOpen_ = true;
    }
    NoteUserName();
  }
  lineLength_ = 0;
  lineArgument_ = false;
  lineHasCr_ = false;
  rawLength_ = 0;
  rawOverflow_ = false;
}

void Pop3Dialogue::NoteUserName() {
  static constexpr uint8_t kUser[] = {'U', 'S', 'E', 'R'};
  if (rawOverflow_ || lineLength_ <= sizeof kUser || std::memcmp(line_, kUser, sizeof kUser) != 0 ||
      !IsBlank(line_[sizeof kUser])) {
    return;
  }
  uint32_t from = sizeof kUser;
  uint32_t to = rawLength_;
  while (from < to && IsBlank(rawLine_[from])) {
    ++from;
  }
  while (to > from && IsBlank(rawLine_[to - 1])) {
    --to;
  }
  if (from == to) {
    return;
  }
  std::memcpy(userName_, rawLine_ + from, to - from);
  userNameLength_ = to - from;
}

bool Pop3Dialogue::Push(Entry entry) {
  if (failed_) {
    return false;
  }
  if (count_ == capacity_) {
    if (capacity_ >= kMaxPending) {
      failed_ = true;
      return false;
    }
    const uint32_t grown = capacity_ * 2;
    std::unique_ptr<Entry[]> ring(new (std::nothrow) Entry[grown]);
    if (ring == nullptr) {
      failed_ = true;
      return false;
    }
    for (uint32_t i = 0; i < count_; ++i) {
      ring[i] = ring_[(head_ + i) & (capacity_ - 1)];
    }
    ring_ = std::move(ring);
    capacity_ = grown;
    head_ = 0;
  }
  ring_[(head_ + count_) & (capacity_ - 1)] = entry;
  ++count_;
  unknowns_ += entry.answer == Answer::kUnknown ? 1 : 0;
  stls_ += entry.command == Command::kStls ? 1 : 0;
  return true;
}

void Pop3Dialogue::Pop() {
  if (count_ == 0) {
    return;
  }
  unknowns_ -= ring_[head_].answer == Answer::kUnknown ? 1 : 0;
  stls_ -= ring_[head_].command == Command::kStls ? 1 : 0;
  head_ = (head_ + 1) & (capacity_ - 1);
  --count_;
  inBody_ = false;
  unknownOk_ = false;
}

}  // namespace pop3
