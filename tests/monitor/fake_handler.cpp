#include "fake_handler.h"

#include "host/host_object.h"

namespace monitor_test {
namespace {

using TrafficProtocoller::detect_request_t;
using TrafficProtocoller::process_request_t;
using TrafficProtocoller::pseudo_stop_request_t;

uint32_t FakeSerialId(const cSerializable*) { return SER_PROCESS_MSG; }
int32_t FakeIsBasedOn(const cSerializable*, uint32_t id) {
  return id == SER_PROCESS_MSG || id == SER_SESSION || id == SER_ANY ? 1 : 0;
}
HostError FakeAssign(cSerializable*, const cSerializable*, uint8_t, uint8_t) {
  return ERR_NOT_SUPPORTED;
}
HostError FakeCopyTo(const cSerializable*, cSerializable*, uint8_t) { return ERR_NOT_SUPPORTED; }
uint32_t FakeSize(const cSerializable*) { return sizeof(FakeProcessMsg); }
uint32_t Zero(const cSerializable*) { return 0; }
void Nothing(cSerializable*) {}
HostError FakeReset(cSerializable*) { return ERR_NOT_SUPPORTED; }

// Entries are matched to slots by position, and several of these functions share a signature, so a
// swapped pair would still compile.
constexpr cSerializableOps kFakeProcessMsgOps = {
    &FakeSerialId, &FakeIsBasedOn, &FakeAssign, &FakeCopyTo, &FakeSize, &Zero,
    &Nothing,      &FakeReset,     &Nothing,    &Nothing,    &Zero,     &Zero,
};

}  // namespace

// The record lives on this stack frame, so it is valid only until the send returns. With empty
// bytes no temporary io is made and the data field stays null.
HostError SendProcessingMessage(framework::Host& host, HostObject* target, int32_t direction,
                                uint32_t status, std::string_view bytes, uint32_t msgId) {
  FakeProcessMsg message{};
  message.ops = &kFakeProcessMsgOps;
  message.baseTag = 1;
  message.formatTag = 3;
  message.direction = direction;
  message.status = status;
  HostObject* io = nullptr;
  if (!bytes.empty()) {
    io = host.NewTempIo();
    host::WriteAt(io, nullptr, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    message.data = io;
  }
  // The answer is kept in a local so that the io stays open for the whole send and is closed
  // before returning.
  const HostError answer = host::SendMessage(target, MSGCLS_TRAFFIC_PROTOCOLLER, msgId, nullptr,
                                             &message, MSG_BUFFER_RECORD);
  if (io != nullptr) {
    host::CloseObject(io);
  }
  return answer;
}

FakeHandler::FakeHandler(framework::Host& host, Config config)
    : host_(host), config_(std::move(config)) {
  object_ = host_.NewObject(nullptr, 0);
  host_.AddHandler(
      object_, MSGCLS_TRAFFIC_PROTOCOLLER, host_.TaskManager(), 0,
      [this](uint32_t msgClass, uint32_t msgId, HostObject*, HostObject* context, void* buffer,
             int32_t) {
        return msgClass == MSGCLS_TRAFFIC_PROTOCOLLER ? OnMessage(msgId, context, buffer) : ERR_OK;
      });
}

FakeHandler::~FakeHandler() {
  // The registered callback captures this, so it has to be removed before the object and the
  // members it uses go away.
  host_.RemoveHandlers(object_, MSGCLS_TRAFFIC_PROTOCOLLER);
  host::CloseObject(object_);
}

size_t FakeHandler::Count(uint32_t msgId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (uint32_t id : events_) {
    count += id == msgId ? 1 : 0;
  }
  return count;
}

// Returns a copy made under the lock, so the caller can walk it while further requests are being
// recorded.
std::vector<HostObject*> FakeHandler::PseudoStopClaimers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pseudoStopClaimers_;
}

HostError FakeHandler::OnMessage(uint32_t msgId, HostObject* context, void* buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(msgId);
  }
  switch (msgId) {
    case MSG_SESSION_CREATED:
      return config_.createdAnswer;
    case MSG_DETECT: {
      if (!IsRecordOfKind(buffer, SER_DETECT_REQUEST)) {
        return ERR_OK;
      }
      auto* request = static_cast<detect_request_t*>(buffer);
      if (request->verdictOut != nullptr) {
        *request->verdictOut = config_.claim ? VERDICT_POP3 : VERDICT_NOT_RECOGNISED;
      }
      if (request->claimerOut != nullptr) {
        *request->claimerOut = object_;
      }
      if (request->extraOut != nullptr) {
        *request->extraOut = 2;
      }
      return config_.claim ? 1 : 0;
    }
    case MSG_PROCESS: {
      if (!IsRecordOfKind(buffer, SER_PROCESS_REQUEST)) {
        return ERR_OK;
      }
      auto* request = static_cast<process_request_t*>(buffer);
      if (request->claimer == nullptr || *request->claimer != object_ || !config_.takeChunks) {
        if (request->statusOut != nullptr) {
          *request->statusOut = 0xffffffffu;
        }
        return ERR_OK;
      }
      const std::string_view chunk(reinterpret_cast<const char*>(request->data), request->length);
      if (request->side == SIDE_SERVER && !config_.failOn.empty() &&
          chunk.find(config_.failOn) != std::string_view::npos) {
        SendProcessingMessage(host_, context, SIDE_CLIENT, PS_FAILED, {});
        if (config_.deliverAfterFailure) {
          const std::string marked = config_.open + std::string(chunk) + config_.close;
          SendProcessingMessage(host_, context, SIDE_CLIENT, PS_PROCESSED, marked);
          SendProcessingMessage(host_, context, SIDE_SERVER, PS_PROCESSED, marked);
        }
      } else {
        const std::string marked = config_.open + std::string(chunk) + config_.close;
        SendProcessingMessage(host_, context,
                              request->side == SIDE_CLIENT ? SIDE_SERVER : SIDE_CLIENT,
                              PS_PROCESSED, marked);
      }
      if (request->statusOut != nullptr) {
        *request->statusOut = PS_PROCESSING;
      }
      return 1;
    }
    case MSG_SESSION_PSEUDO_STOP: {
      if (IsRecordOfKind(buffer, SER_PSEUDO_STOP_REQUEST)) {
        auto* request = static_cast<pseudo_stop_request_t*>(buffer);
        std::lock_guard<std::mutex> lock(mutex_);
        pseudoStopClaimers_.push_back(request->claimer != nullptr ? *request->claimer : nullptr);
      }
      return ERR_OK;
    }
    default:
      return ERR_OK;
  }
}

}  // namespace monitor_test
