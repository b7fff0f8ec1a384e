#include "tests/plugin_support/plugin_fixture.h"

#include <gtest/gtest.h>

#include <thread>

#include "analysis/keep_alive_sender.h"
#include "host/custom_properties.h"
#include "plugin/entry.h"
#include "tests/support/io_util.h"

using namespace pop3;  // the plug-in under test

namespace plugintest {

// Wakes nobody, since waiting senders look at the count themselves. Intervals add up: after
// Tick(2) a running sender owes two lines.
void ManualClock::Tick(uint32_t intervals) {
  std::lock_guard<std::mutex> hold(mutex_);
  now_ += intervals;
}

void ManualClock::SenderStarted(platform::Handle stop) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Starts the sender level with the clock. Without this its entry would begin at 0 and owe a line
  // for every interval already passed.
  sent_[stop] = now_;
}

bool ManualClock::WaitForNextLine(platform::Handle stop, uint32_t /*intervalMs*/) {
  for (;;) {
    {
      // The lock ends with this block, before the wait below, so Tick and other senders can get
      // in.
      std::lock_guard<std::mutex> hold(mutex_);
      uint64_t& sent = sent_[stop];
      // Uses up one interval per call: with now_ at 2 and sent at 0, two calls return true and the
      // third waits. A line that is due goes ahead of a stop already signalled.
      if (sent < now_) {
        ++sent;
        return true;
      }
    }
    // Looks again every millisecond until an interval passes or the sender
    // stops.
    if (platform::WaitForObject(stop, 1) != platform::WaitResult::kTimedOut) {
      return false;
    }
  }
}

namespace {

constexpr uint32_t kCheckHostProperty = 0x21600048u;

}  // namespace

// The condition is tested before the deadline, so one that already holds succeeds without waiting.
// It is called over and over on the caller's thread and should be cheap.
bool SpinUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// FakeTarget

FakeTarget::FakeTarget(framework::Host& host) : host_(host) {
  object_ = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
  // Both handlers capture this, so they must be removed before the target goes away.
  host_.AddHandler(object_, MSGCLS_TRAFFIC_PROTOCOLLER, object_, 0,
                   [this](uint32_t, uint32_t msgId, HostObject*, HostObject*, void* buffer,
                          int32_t) { return OnProcessing(msgId, buffer); });
  host_.AddHandler(object_, MSGCLS_MAIL_CHECK, object_, 0,
                   [this](uint32_t, uint32_t, HostObject*, HostObject* context, void* buffer,
                          int32_t) { return OnCheck(context, buffer); });
}

// A blocked check is let go first, then the handlers that point here are removed, and only then is
// the object closed.
FakeTarget::~FakeTarget() {
  ReleaseCheck();
  host_.RemoveHandlers(object_, MSGCLS_TRAFFIC_PROTOCOLLER);
  host_.RemoveHandlers(object_, MSGCLS_MAIL_CHECK);
  host::CloseObject(object_);
}

// The content is read during the call and before the lock is taken, so the mutex is not held
// across host calls. The message is recorded even when the answer is a failure, which lets tests
// count failed sends.
HostError FakeTarget::OnProcessing(uint32_t msgId, void* buffer) {
  Delivery delivery;
  delivery.msgId = msgId;
  if (IsRecordOfKind(buffer, SER_PROCESS_MSG)) {
    const auto* record = static_cast<const TrafficProtocoller::process_msg_t*>(buffer);
    delivery.direction = record->direction;
    delivery.status = record->status;
    delivery.hasData = record->data != nullptr;
    delivery.clientProcessId = record->clientProcessId;
    if (record->data != nullptr) {
      delivery.bytes = testing_support::ReadAll(record->data);
    }
  } else {
    ADD_FAILURE() << "a processing message without a process_msg_t";
  }
  std::lock_guard<std::mutex> hold(mutex_);
  deliveries_.push_back(std::move(delivery));
  changed_.notify_all();
  return deliveryAnswer_;
}

HostError FakeTarget::OnCheck(HostObject* io, void* buffer) {
  CheckRequest request;
  request.hasIo = io != nullptr;
  request.paramsBasedOnRecord = IsRecordOfKind(buffer, SER_MC_PROCESS_PARAMS);
  CheckMode mode;
  std::string rewrite;
  HostError failure;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    mode = mode_;
    rewrite = rewrite_;
    failure = failure_;
    hook = hook_;
  }
  if (io != nullptr) {
    request.plain = testing_support::ReadAll(io);
    request.hostProperty = host::GetDwordProperty(io, kCheckHostProperty);
    request.mailMessageOsPid = host::GetDwordProperty(io, mailMessageOsPidId_);
    request.messageIsIncoming = host::GetDwordProperty(io, messageIsIncomingId_);
    request.mailerPid = host::GetDwordProperty(io, mailerPidId_);
    request.pop3Answer = host::GetDwordProperty(io, host_.CustomPropertyId("POP3_ANSWER"));
  }
  {
    std::unique_lock<std::mutex> hold(mutex_);
    checks_.push_back(request);
    changed_.notify_all();
    if (mode == CheckMode::kSlow) {
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return released_; });
      blocked_ = false;
      released_ = false;
    }
  }
  HostError answer = ERR_OK;
  if (mode == CheckMode::kRewrite && io != nullptr) {
    testing_support::WriteAll(io, rewrite);
  } else if (mode == CheckMode::kFail) {
    answer = failure;
  }
  if (hook) {
    hook();
  }
  return answer;
}

std::vector<Delivery> FakeTarget::Deliveries() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return deliveries_;
}

std::vector<Delivery> FakeTarget::ToClient() const {
  std::vector<Delivery> out;
  // Deliveries returns a copy, so moving out of its elements leaves the record intact.
  for (Delivery& d : Deliveries()) {
    if (d.direction == SIDE_CLIENT) out.push_back(std::move(d));
  }
  return out;
}

std::vector<Delivery> FakeTarget::ToServer() const {
  std::vector<Delivery> out;
  for (Delivery& d : Deliveries()) {
    if (d.direction == SIDE_SERVER) out.push_back(std::move(d));
  }
  return out;
}

std::string FakeTarget::ClientStream() const {
  std::string out;
  for (const Delivery& d : ToClient()) {
    // Drops only a delivery that equals the line exactly; one that carries further bytes stays in
    // the stream.
    if (d.bytes != pop3::kClientKeepAliveLine) out += d.bytes;
  }
  return out;
}

size_t FakeTarget::CountLines(int32_t direction, std::string_view line) const {
  size_t count = 0;
  for (const Delivery& d : Deliveries()) {
    if (d.direction == direction && d.bytes == line) ++count;
  }
  return count;
}

void FakeTarget::SetDeliveryAnswer(HostError answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  deliveryAnswer_ = answer;
}

bool FakeTarget::WaitDeliveries(
    const std::function<bool(const std::vector<Delivery>&)>& done) const {
  std::unique_lock<std::mutex> hold(mutex_);
  // The condition runs with the mutex held, so it must use the list it is given and not call the
  // target's locking methods.
  return changed_.wait_for(hold, kPatience, [&] { return done(deliveries_); });
}

bool FakeTarget::WaitLines(int32_t direction, std::string_view line, size_t count) const {
  return WaitDeliveries([&](const std::vector<Delivery>& all) {
    size_t seen = 0;
    for (const Delivery& d : all) {
      if (d.direction == direction && d.bytes == line) ++seen;
    }
    return seen >= count;
  });
}

void FakeTarget::SetCheckMode(CheckMode mode, std::string rewrite, HostError failure) {
  std::lock_guard<std::mutex> hold(mutex_);
  mode_ = mode;
  rewrite_ = std::move(rewrite);
  failure_ = failure;
}

void FakeTarget::SetCheckHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  hook_ = std::move(hook);
}

std::vector<CheckRequest> FakeTarget::Checks() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return checks_;
}

bool FakeTarget::WaitCheckBlocked() const {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, kPatience, [this] { return blocked_; });
}

// Without a blocked check this does nothing and is not remembered, so a test calls
// WaitCheckBlocked first.
void FakeTarget::ReleaseCheck() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (blocked_) {
    released_ = true;
    changed_.notify_all();
  }
}

void FakeTarget::SetPropertyIds(uint32_t mailMessageOsPid, uint32_t messageIsIncoming,
                                uint32_t mailerPid) {
  // No lock is taken, so the ids must be set before a check can arrive.
  mailMessageOsPidId_ = mailMessageOsPid;
  messageIsIncomingId_ = messageIsIncoming;
  mailerPidId_ = mailerPid;
}

// HostFixture

PluginRegistration::PluginRegistration(framework::Host& host) : host_(host) {
  uint32_t result = 0;
  EXPECT_EQ(pop3::Entry(host_.Root(), ENTRY_REASON_REGISTER, &result), 1);
  EXPECT_TRUE(HostSucceeded(static_cast<HostError>(result)));
}

PluginRegistration::~PluginRegistration() {
  uint32_t ignored = 0;
  pop3::Entry(host_.Root(), ENTRY_REASON_UNREGISTER, &ignored);
}

HostFixture::HostFixture() {
  task = host.NewObject(nullptr, PID_POP3_PROTOCOLLER);
  target = std::make_unique<FakeTarget>(host);
  // The registration member is built before this body runs, so the ids exist by now.
  target->SetPropertyIds(host::MailMessageOsPidPropertyId(), host::MessageIsIncomingPropertyId(),
                         host::MailerPidPropertyId());
  session.clientProcessId = kClientProcessId;
  session.formatLevel = 2;
}

HostFixture::~HostFixture() {
  target.reset();
  host::CloseObject(task);
}

}  // namespace plugintest
