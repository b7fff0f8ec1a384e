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

bool IsNotice(const TargetEvent& delivery) {
  return delivery.kind == TargetEvent::Kind::kDelivery && delivery.direction == SIDE_CLIENT &&
         !delivery.hasData && delivery.status == PS_FAILED && delivery.msgId == PS_PROCESSED;
}

// One line: its only LF at its end, a CR only right before that LF.
bool IsOneLine(std::string_view bytes) {
  const size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos || lf + 1 != bytes.size()) {
    return false;
  }
  const size_t cr = bytes.find('\r');
  return cr == std::string_view::npos || cr + 2 == bytes.size();
}

// What may begin a status line: "+OK", "-ERR" (any case), a continuation.
bool BeginsLikeStatus(std::string_view bytes) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  auto startsNoCase = [&](std::string_view word) {
    if (bytes.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (upper(bytes[i]) != word[i]) return false;
    }
    return true;
  };
  return startsNoCase("+OK") || startsNoCase("-ERR") || bytes.starts_with("+ ") ||
         bytes.starts_with("+\r\n") || bytes.starts_with("+\n");
}

// With POP3_FUZZ_TRACE set, every event is printed as it is judged (for
// reading a reproducer).
bool Tracing() {
  static const bool tracing = std::getenv("POP3_FUZZ_TRACE") != nullptr;
  return tracing;
}

std::string Escaped(std::string_view bytes, size_t limit = 60) {
  std::string out;
  for (const char c : bytes.substr(0, limit)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c > 0x7e) {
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

DeliveryOracle::DeliveryOracle(bool hostFailuresPlanned, DialogueModel::CheckPlan plan)
    : lossy_(hostFailuresPlanned), model_(std::move(plan)) {}

void DeliveryOracle::TakeExpected() {
  for (Expectation& expectation : model_.TakeExpected()) {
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
  if (lossy_) {
    clientBytes_.append(chunk);
    return;
  }
  model_.ClientChunk(chunk);
  TakeExpected();
}

void DeliveryOracle::ServerFed(std::string_view chunk) {
  if (Tracing()) {
    std::fprintf(stderr, "fed: server chunk [%s]\n", Escaped(chunk, 4096).c_str());
  }
  if (lossy_) {
    return;
  }
  model_.ServerChunk(chunk);
  TakeExpected();
}

void DeliveryOracle::Ending() {
  if (lossy_) {
    return;
  }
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
  if (lossy_ || model_.Failed()) {
    return std::nullopt;
  }
  return model_.KeepAlivesPending();
}

void DeliveryOracle::Judge(const std::vector<TargetEvent>& events) {
  for (const TargetEvent& event : events) {
    ++events_;
    Trace(event);
    if (lossy_) {
      JudgeLossy(event);
    } else {
      JudgeStrict(event);
    }
  }
  FUZZ_CHECK(lossy_ || expected_.empty(), "after event %zu the session still owes %s (%zu in all)",
             events_, KindName(expected_.front().kind), expected_.size());
}

void DeliveryOracle::Finish() const {
  FUZZ_CHECK(lossy_ || expected_.empty(), "the session ended owing %zu things", expected_.size());
  FUZZ_CHECK(!afterCheck_, "a checked message was never delivered");
}

// Strict judgement.

void DeliveryOracle::JudgeStrict(const TargetEvent& event) {
  FUZZ_CHECK(event.known, "event %zu: the target could not read what it was given", events_);
  if (ended_) {
    FUZZ_CHECK(IsNotice(event), "event %zu: something but a notice after the failure notice",
               events_);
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
      FUZZ_CHECK(event.bytes == expected.bytes,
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
      FUZZ_CHECK(event.plain == expected.bytes,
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
      return;
    case Expectation::Kind::kMessage:
      FUZZ_CHECK(event.kind == TargetEvent::Kind::kDelivery && event.direction == SIDE_CLIENT &&
                     event.hasData,
                 "event %zu: %s was owed", events_, owed);
      FUZZ_CHECK(event.status == PS_PROCESSED && event.msgId == PS_PROCESSED,
                 "event %zu: the checked message went out with status 0x%08x", events_,
                 event.status);
      FUZZ_CHECK(event.bytes == lastWire_,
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

// Lossy judgement.

void DeliveryOracle::JudgeLossy(const TargetEvent& event) {
  if (event.kind == TargetEvent::Kind::kCheck) {
    FUZZ_CHECK(!afterCheck_, "a second check before the first message was delivered");
    afterCheck_ = AfterCheck{event.failed, event.known, contenttest::ModelStuff(event.checked)};
    return;
  }
  FUZZ_CHECK(!event.duringCheck, "a delivery during a check, with no interval planned");
  if (event.direction == SIDE_SERVER) {
    JudgeLossyToServer(event);
  } else {
    JudgeLossyToClient(event);
  }
}

void DeliveryOracle::JudgeLossyToClient(const TargetEvent& delivery) {
  if (afterCheck_) {
    const AfterCheck expected = *afterCheck_;
    afterCheck_.reset();
    // Without the checker's answer, or with the completion failing under a
    // planned host failure, the message is released with the notice.
    const bool notice = !delivery.hasData && delivery.status == PS_FAILED;
    if (expected.failed || notice) {
      FUZZ_CHECK(notice, "a message whose check failed was delivered (status 0x%08x)",
                 delivery.status);
      return;
    }
    FUZZ_CHECK(
        delivery.hasData && delivery.status == PS_PROCESSED && delivery.msgId == PS_PROCESSED,
        "the checked message went out with status 0x%08x", delivery.status);
    FUZZ_CHECK(!expected.known || !delivery.known || delivery.bytes == expected.wire,
               "the delivered message (%zu bytes) is not the checked one in wire form (%zu bytes)",
               delivery.bytes.size(), expected.wire.size());
    return;
  }
  if (!delivery.hasData) {
    FUZZ_CHECK(delivery.status == PS_FAILED, "no data with status 0x%08x", delivery.status);
    return;
  }
  if (!delivery.known || delivery.bytes.empty()) {
    return;  // unreadable, or an item whose copy failed
  }
  const std::string_view bytes = delivery.bytes;
  const bool unfinished = bytes.find_first_of("\r\n") == std::string_view::npos;
  // At the end, an unfinished status line may go out as it is.
  const bool line = IsOneLine(bytes) && (BeginsLikeStatus(bytes) || bytes == ".\r\n");
  FUZZ_CHECK(line || (unfinished && (bytes[0] == '+' || bytes[0] == '-')),
             "%zu bytes reached the client unchecked that are not one status line", bytes.size());
}

void DeliveryOracle::JudgeLossyToServer(const TargetEvent& delivery) {
  FUZZ_CHECK(delivery.hasData, "a delivery to the server without data");
  // Whole lines go when they have come, so deliveries need not be chunks;
  // nothing goes after a loss (it ends the session). An unreadable delivery
  // leaves the place of the next one unknown.
  if (!delivery.known || serverPlaceUnknown_) {
    serverPlaceUnknown_ = true;
    return;
  }
  FUZZ_CHECK(clientBytes_.compare(serverAt_, delivery.bytes.size(), delivery.bytes) == 0,
             "data went to the server that the client did not send there (%zu bytes at %zu)",
             delivery.bytes.size(), serverAt_);
  serverAt_ += delivery.bytes.size();
}

}  // namespace fuzz
