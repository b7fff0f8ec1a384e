#include "fuzz/delivery_oracle.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "fuzz/fuzz_check.h"
#include "host/host_types.h"
#include "session/noop_server_thread.h"
#include "tests/content/transform_model.h"

using namespace pop3;  // the plug-in under test

namespace fuzz {

namespace {

const char* KindName(Expectation::Kind kind) {
  switch (kind) {
    case Expectation::Kind::kToServer:
      return "a client chunk to the server";
    case Expectation::Kind::kStatusLine:
      return "a status line";
    case Expectation::Kind::kCheck:
      return "a mail check";
    case Expectation::Kind::kMessage:
      return "the checked message";
    case Expectation::Kind::kCheckNotice:
      return "the notice of a failed check";
    case Expectation::Kind::kFailure:
      return "the failure notice";
  }
  return "?";
}

// Both the notice of a failed check and the final failure notice have this shape: no data, status
// PS_FAILED, but msgId PS_PROCESSED. The event alone cannot tell them apart; the expectation queue
// does.
bool IsNotice(const TargetEvent& delivery) {
  return delivery.kind == TargetEvent::Kind::kDelivery && delivery.direction == SIDE_CLIENT &&
         !delivery.hasData && delivery.status == PS_FAILED && delivery.msgId == PS_PROCESSED;
}

// With POP3_FUZZ_TRACE set, every event is printed as it is judged (for
// reading a reproducer).
bool Tracing() {
  // The environment is read once, at the first call; later changes to the variable have no effect.
  static const bool tracing = std::getenv("POP3_FUZZ_TRACE") != nullptr;
  return tracing;
}

// The limit counts input bytes, not output characters, so the result can be up to four times as
// long, plus the dots that mark a cut.
std::string Escaped(std::string_view bytes, size_t limit = 60) {
  std::string out;
  for (const char c : bytes.substr(0, limit)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c > 0x7e) {
      // The cast keeps a negative char from being widened to eight hex digits: byte 0x80 prints as
      // \x80, four characters and the terminator, which fit the buffer.
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return bytes.size() > limit ? out + "..." : out;
}

void Trace(const TargetEvent& event) {
  if (!Tracing()) {
    return;
  }
  if (event.kind == TargetEvent::Kind::kCheck) {
    std::fprintf(stderr, "event: check of %zu bytes [%s]%s\n", event.plain.size(),
                 Escaped(event.plain).c_str(), event.failed ? " failed" : "");
    return;
  }
  std::fprintf(stderr, "event: %s%s %s status 0x%08x [%s]\n",
               event.direction == SIDE_SERVER ? "to server" : "to client",
               event.duringCheck ? " (during a check)" : "", event.hasData ? "data" : "no data",
               event.status, Escaped(event.bytes).c_str());
}

}  // namespace

DeliveryOracle::DeliveryOracle(std::function<bool()> failureStruck, DialogueModel::CheckPlan plan)
    : failureStruck_(std::move(failureStruck)), model_(std::move(plan)) {}

void DeliveryOracle::TakeExpected() {
  for (Expectation& expectation : model_.TakeExpected()) {
    if (endedByFailure_) {
      continue;  // the session is over: nothing is owed
    }
    if (Tracing()) {
      std::fprintf(stderr, "owed: %s [%s]\n", KindName(expectation.kind),
                   Escaped(expectation.bytes).c_str());
    }
    expected_.push_back(std::move(expectation));
  }
}

void DeliveryOracle::ClientFed(std::string_view chunk) {
  if (Tracing()) {
    std::fprintf(stderr, "fed: client chunk [%s]\n", Escaped(chunk, 4096).c_str());
  }
  model_.ClientChunk(chunk);
  TakeExpected();
}

void DeliveryOracle::ServerFed(std::string_view chunk) {
  if (Tracing()) {
    std::fprintf(stderr, "fed: server chunk [%s]\n", Escaped(chunk, 4096).c_str());
  }
  model_.ServerChunk(chunk);
  TakeExpected();
}

void DeliveryOracle::Ending() {
  struckBeforeEnd_ = Struck();
  ending_ = true;
  model_.End();
  TakeExpected();
}

std::optional<DeliveryOracle::PlannedCheck> DeliveryOracle::CheckPlanned(size_t index) const {
  for (const Expectation& expectation : expected_) {
    if (expectation.kind == Expectation::Kind::kCheck && expectation.checkIndex == index) {
      return PlannedCheck{expectation.intervals, expectation.noops, expectation.clientKeepAlive};
    }
  }
  return std::nullopt;
}

std::optional<size_t> DeliveryOracle::KeepAlivesPending() const {
  if (model_.Failed() || Struck()) {
    return std::nullopt;
  }
  return model_.KeepAlivesPending();
}

void DeliveryOracle::Judge(const std::vector<TargetEvent>& events) {
  for (const TargetEvent& event : events) {
    ++events_;
    Trace(event);
    JudgeStrict(event);
  }
  // Behind a planned failure that has struck, the session may be ending
  // (its notice comes with the next call) or recovering.
  FUZZ_CHECK(expected_.empty() || Struck(),
             "after event %zu the session still owes %s (%zu in all)", events_,
             KindName(expected_.front().kind), expected_.size());
}

void DeliveryOracle::Finish() const {
  // A failure that strikes while the session is destroyed may cost what it
  // still flushes (an unfinished status line): the connection closes with
  // it, and no notice can follow.
  FUZZ_CHECK(expected_.empty() || endedByFailure_ || (Struck() && !struckBeforeEnd_),
             "the session ended owing %zu things (%s first)", expected_.size(),
             expected_.empty() ? "" : KindName(expected_.front().kind));
}

// Strict judgement.

void DeliveryOracle::JudgeStrict(const TargetEvent& event) {
  FUZZ_CHECK(event.known || Struck(),
             "event %zu: the target could not read what it was given, with no failure planned "
             "or before it struck",
             events_);
  if (ended_) {
    FUZZ_CHECK(IsNotice(event), "event %zu: something but a notice after the failure notice",
               events_);
    return;
  }
  if (IsNotice(event) && Struck() &&
      (expected_.empty() || (expected_.front().kind != Expectation::Kind::kFailure &&
                             expected_.front().kind != Expectation::Kind::kCheckNotice))) {
    // The planned failure's outcome: the session ends here, and only what
    // came before had to be what the model owes.
    ended_ = true;
    endedByFailure_ = true;
    expected_.clear();
    return;
  }
  if (event.kind == TargetEvent::Kind::kDelivery && event.duringCheck) {
    JudgeDuringCheck(event);
    return;
  }
  FUZZ_CHECK(!expected_.empty() || event.kind != TargetEvent::Kind::kDelivery ||
                 event.direction != SIDE_CLIENT || !event.hasData,
             "event %zu: %zu bytes reached the client unchecked that the dialogue does not "
             "place as a status line (a part of a body, or bytes not placed yet)",
             events_, event.bytes.size());
  FUZZ_CHECK(!expected_.empty(), "event %zu: the session did something it does not owe (%s)",
             events_,
             event.kind == TargetEvent::Kind::kCheck ? "a mail check"
             : event.direction == SIDE_SERVER        ? "data to the server"
                                                     : "a notice");
  if (expected_.front().kind == Expectation::Kind::kCheck && expected_.front().skippable &&
      IsNotice(event)) {
    // The session failed on the replies behind the body before checking it
    // (the notice owed for a failed check, or the failure's, ends it).
    expected_.pop_front();
    FUZZ_CHECK(!expected_.empty() && (expected_.front().kind == Expectation::Kind::kFailure ||
                                      expected_.front().kind == Expectation::Kind::kCheckNotice),
               "event %zu: a notice in place of a check", events_);
  }
  const Expectation expected = std::move(expected_.front());
  expected_.pop_front();
  const char* const owed = KindName(expected.kind);
  switch (expected.kind) {
    case Expectation::Kind::kToServer:
      FUZZ_CHECK(event.kind == TargetEvent::Kind::kDelivery && event.direction == SIDE_SERVER &&
                     event.hasData,
                 "event %zu: %s was owed", events_, owed);
      if (!event.known) {
        return;
      }
      FUZZ_CHECK(event.status == PS_PROCESSING || event.status == PS_PROCESSED,
                 "event %zu: a client chunk went out with status 0x%08x", events_, event.status);
      FUZZ_CHECK(event.bytes == expected.bytes,
                 "event %zu: a client chunk of %zu bytes went out as %zu other bytes", events_,
                 expected.bytes.size(), event.bytes.size());
      return;
    case Expectation::Kind::kStatusLine:
      FUZZ_CHECK(event.kind == TargetEvent::Kind::kDelivery && event.direction == SIDE_CLIENT &&
                     event.hasData,
                 "event %zu: %s was owed", events_, owed);
      // A failure striking at the end may cut the flushed line's copy short.
      FUZZ_CHECK(!event.known || event.bytes == expected.bytes ||
                     (ending_ && !struckBeforeEnd_ && Struck() &&
                      std::string_view(expected.bytes).starts_with(event.bytes)),
                 "event %zu: %zu bytes reached the client where a status line of %zu was owed",
                 events_, event.bytes.size(), expected.bytes.size());
      FUZZ_CHECK(event.status == expected.status && event.msgId == expected.status,
                 "event %zu: a status line went out with status 0x%08x, 0x%08x was owed", events_,
                 event.status, expected.status);
      return;
    case Expectation::Kind::kCheck:
      FUZZ_CHECK(event.kind != TargetEvent::Kind::kDelivery || event.direction != SIDE_CLIENT ||
                     !event.hasData,
                 "event %zu: %zu bytes reached the client unchecked where a body was owed to "
                 "the mail check",
                 events_, event.bytes.size());
      FUZZ_CHECK(event.kind == TargetEvent::Kind::kCheck, "event %zu: %s was owed", events_, owed);
      FUZZ_CHECK(!event.known || event.plain == expected.bytes,
                 "event %zu: check %zu got %zu bytes, the body's plain form has %zu", events_,
                 expected.checkIndex, event.plain.size(), expected.bytes.size());
      FUZZ_CHECK(noops_ == expected.noops,
                 "event %zu: %zu NOOPs went out during check %zu, %u were owed (%u intervals "
                 "passed)",
                 events_, noops_, expected.checkIndex, expected.noops, expected.intervals);
      FUZZ_CHECK(clientLines_ == (expected.clientKeepAlive ? expected.intervals : 0),
                 "event %zu: %zu client keep-alive lines during check %zu (%u intervals, the "
                 "client keep-alive %s)",
                 events_, clientLines_, expected.checkIndex, expected.intervals,
                 expected.clientKeepAlive ? "runs" : "does not run");
      FUZZ_CHECK(event.failed == (!expected_.empty() &&
                                  expected_.front().kind == Expectation::Kind::kCheckNotice),
                 "event %zu: check %zu %s against its plan", events_, expected.checkIndex,
                 event.failed ? "failed" : "passed");
      noops_ = 0;
      clientLines_ = 0;
      lastWire_ = contenttest::ModelStuff(event.checked);
      lastWireUnknown_ = !event.known;
      return;
    case Expectation::Kind::kMessage:
      FUZZ_CHECK(event.kind == TargetEvent::Kind::kDelivery && event.direction == SIDE_CLIENT &&
                     event.hasData,
                 "event %zu: %s was owed", events_, owed);
      FUZZ_CHECK(event.status == PS_PROCESSED && event.msgId == PS_PROCESSED,
                 "event %zu: the checked message went out with status 0x%08x", events_,
                 event.status);
      FUZZ_CHECK(!event.known || lastWireUnknown_ || event.bytes == lastWire_,
                 "event %zu: the delivered message (%zu bytes) is not the checked one in wire "
                 "form (%zu bytes)",
                 events_, event.bytes.size(), lastWire_.size());
      return;
    case Expectation::Kind::kCheckNotice:
    case Expectation::Kind::kFailure:
      FUZZ_CHECK(IsNotice(event), "event %zu: %s was owed", events_, owed);
      ended_ = true;  // nothing but notices after a notice
      return;
  }
}

// Accepts just the two keep-alive lines and counts them per direction; whether the numbers are
// right is decided when the check's own event arrives.
void DeliveryOracle::JudgeDuringCheck(const TargetEvent& event) {
  if (event.direction == SIDE_SERVER) {
    FUZZ_CHECK(event.hasData && event.bytes == kServerKeepAliveLine,
               "event %zu: something but a NOOP went to the server during a check", events_);
    ++noops_;
    return;
  }
  FUZZ_CHECK(event.hasData && event.bytes == kClientKeepAliveLine && event.status == PS_PROCESSING,
             "event %zu: something but the keep-alive line went to the client during a check",
             events_);
  ++clientLines_;
}

}  // namespace fuzz
