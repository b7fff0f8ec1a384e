#include "fuzz/delivery_oracle.h"

#include "fuzz/fuzz_check.h"
#include "host/host_types.h"
#include "tests/content/transform_model.h"

namespace fuzz {

namespace {

constexpr std::string_view kTerminator = "\r\n.\r\n";

bool IsOneLine(std::string_view bytes) {
  const size_t end = bytes.find("\r\n");
  return end != std::string_view::npos && end + 2 == bytes.size();
}

bool IsUnfinishedStatusLine(std::string_view bytes) {
  return !bytes.empty() && (bytes[0] == '+' || bytes[0] == '-') &&
         bytes.find_first_of("\r\n") == std::string_view::npos;
}

// A line that answers a command ("+OK" or "-ERR" in any case), not a
// continuation.
bool IsResponseLine(std::string_view bytes) {
  auto startsNoCase = [bytes](std::string_view word) {
    if (bytes.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      const char c = bytes[i];
      if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != word[i]) return false;
    }
    return true;
  };
  return startsNoCase("+OK") || startsNoCase("-ERR");
}

}  // namespace

void DeliveryOracle::ResponseReset() {
  FUZZ_CHECK(!afterCheck_, "a reset between a check and its delivery");
  cursor_ = server_.size();
  messageAsked_ = false;
  messageFollows_ = false;
}

void DeliveryOracle::Judge(const std::vector<TargetEvent>& events) {
  for (const TargetEvent& event : events) {
    FUZZ_CHECK(lossy_ || event.known, "the target could not read what it was given");
    if (event.kind == TargetEvent::Kind::kCheck) {
      JudgeCheck(event);
    } else if (event.direction == SIDE_SERVER) {
      JudgeToServer(event);
    } else {
      JudgeToClient(event);
    }
  }
}

void DeliveryOracle::Finish() const {
  FUZZ_CHECK(lossy_ || toServer_.empty(), "%zu client chunks not passed on", toServer_.size());
  FUZZ_CHECK(!afterCheck_, "a checked message was never delivered");
}

void DeliveryOracle::JudgeCheck(const TargetEvent& check) {
  FUZZ_CHECK(!afterCheck_, "a second check before the first message was delivered");
  ++checks_;
  if (lossy_) {
    afterCheck_ = Expected{check.failed, check.known, contenttest::ModelStuff(check.checked)};
    return;
  }
  const size_t end = server_.find(kTerminator, cursor_);
  FUZZ_CHECK(end != std::string::npos, "check %zu of a body that has not ended (at %zu of %zu)",
             checks_, cursor_, server_.size());
  const std::string_view body = std::string_view(server_).substr(cursor_, end + 5 - cursor_);
  const std::string expectedPlain = contenttest::ModelUnstuff(body, true);
  FUZZ_CHECK(check.plain == expectedPlain,
             "check %zu: the checker got %zu bytes, the body's plain form has %zu", checks_,
             check.plain.size(), expectedPlain.size());
  cursor_ = end + 5;
  messageFollows_ = false;
  afterCheck_ = Expected{check.failed, true, contenttest::ModelStuff(check.checked)};
}

void DeliveryOracle::JudgeToClient(const TargetEvent& delivery) {
  if (afterCheck_) {
    const Expected expected = *afterCheck_;
    afterCheck_.reset();
    // Without the checker's answer, or with the completion failing under a
    // planned host failure, the message is released with the notice.
    const bool notice = !delivery.hasData && delivery.status == PS_FAILED;
    if (expected.failed || (lossy_ && notice)) {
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
  if (lossy_ && !delivery.hasData) {
    FUZZ_CHECK(delivery.status == PS_FAILED, "no data with status 0x%08x", delivery.status);
    return;
  }
  FUZZ_CHECK(delivery.hasData, "a notice without data (status 0x%08x) outside a check",
             delivery.status);
  if (!delivery.known || (lossy_ && delivery.bytes.empty())) {
    return;  // lossy only; an empty one: an item whose copy failed
  }
  const std::string_view bytes = delivery.bytes;
  FUZZ_CHECK(IsOneLine(bytes) || IsUnfinishedStatusLine(bytes),
             "%zu bytes reached the client unchecked that are not one status line", bytes.size());
  if (lossy_) {
    return;
  }
  FUZZ_CHECK(server_.compare(cursor_, bytes.size(), bytes) == 0,
             "a line reached the client that is not the server's next (at %zu)", cursor_);
  cursor_ += bytes.size();
  if (messageFollows_) {
    FUZZ_CHECK(bytes == ".\r\n", "a line of a message reached the client unchecked (at %zu)",
               cursor_ - bytes.size());
    messageFollows_ = false;
  } else if (IsResponseLine(bytes)) {
    messageFollows_ = messageAsked_ && bytes.substr(0, 3) == "+OK";
    messageAsked_ = false;
  }
}

void DeliveryOracle::JudgeToServer(const TargetEvent& delivery) {
  FUZZ_CHECK(delivery.hasData, "a delivery to the server without data");
  if (lossy_) {
    // Chunks may have been dropped before this one; an unreadable one
    // stands for the next chunk.
    while (!toServer_.empty() && delivery.known && toServer_.front() != delivery.bytes) {
      toServer_.pop_front();
    }
  }
  FUZZ_CHECK(!toServer_.empty(), "data went to the server that the client did not send");
  FUZZ_CHECK(!delivery.known || delivery.bytes == toServer_.front(),
             "a client chunk was not passed on unchanged");
  toServer_.pop_front();
}

}  // namespace fuzz
