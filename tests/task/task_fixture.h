// A host with the plug-in registered, one task made from its tables, and a
// fake traffic monitor that sends session messages and answers the task's
// pseudo-stop broadcast.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/host.h"
#include "host/host_object.h"
#include "host/traffic_records.h"
#include "task/pop3_protocoller.h"
#include "tests/plugin_support/plugin_fixture.h"

namespace task_test {

// Operation table of a received record kind based on session_t.
template <uint32_t kSerial>
struct KindOps {
  static uint32_t Id(const cSerializable*) { return kSerial; }
  static int32_t Based(const cSerializable*, uint32_t id) {
    return id == kSerial || id == SER_SESSION || id == SER_ANY ? 1 : 0;
  }
  static constexpr cSerializableOps kOps{Id,      Based,   nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
};

// A record kind that is not based on session_t.
struct UnrelatedOps {
  static uint32_t Id(const cSerializable*) { return SER_MC_PROCESS_PARAMS; }
  static int32_t Based(const cSerializable*, uint32_t id) {
    return id == SER_MC_PROCESS_PARAMS || id == SER_ANY ? 1 : 0;
  }
  static constexpr cSerializableOps kOps{Id,      Based,   nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
};

// What the traffic monitor keeps per session.
struct FakeSession {
  uintptr_t context[4] = {};
  HostObject* lock = nullptr;    // may stay null
  HostObject* target = nullptr;  // message target; may stay null
  TrafficProtocoller::session_t record{};

  uintptr_t ProcessorWord() const { return context[TrafficProtocoller::kPop3HandlerContextWord]; }
};

// Fills the session part of a received record for `session`.
template <typename Record>
void Bind(Record& record, uint32_t serial, FakeSession& session);

class TaskTest : public ::testing::Test {
 protected:
  TaskTest();
  ~TaskTest() override;

  pop3::CPOP3Protocoller* Task() { return pop3::CPOP3Protocoller::FromObject(task_); }
  HostError SetState(uint32_t requested) { return host_.CallTaskMethod(task_, 3, requested); }

  // Registers the fake monitor as the "TrafficMonitor" service.
  void OfferTrafficMonitor();
  // Sends a traffic message from the fake monitor.
  HostError SendTraffic(uint32_t msgId, void* record, HostObject* context = nullptr);
  // The traffic monitor announces its own task state.
  HostError SendMonitorState(uint32_t state, HostObject* context);

  // A session with a lock and a message target, announced to the task.
  HostError CreateSession(FakeSession& session);
  HostError CloseSession(FakeSession& session);
  HostError PseudoStop(FakeSession& session, HostObject* claimer);
  HostError Detect(FakeSession& session, int32_t side, const std::string& data,
                   int32_t* verdict = nullptr, HostObject** claimer = nullptr,
                   uint32_t* extra = nullptr);
  HostError Process(FakeSession& session, int32_t side, const std::string& data,
                    HostObject* claimer, uint32_t* status);

  // States the task broadcast, in order.
  std::vector<uint32_t> Broadcasts();
  // Texts of the trace lines at `level` that name the task.
  std::vector<std::string> TaskLines(uint32_t level = 400);

  framework::Host host_;
  plugintest::PluginRegistration registration_{host_};
  HostObject* task_ = nullptr;
  HostObject* monitor_ = nullptr;   // PID_TRAFFIC_MONITOR; a service after OfferTrafficMonitor
  HostObject* observer_ = nullptr;  // receives the task's state broadcasts
  // What the monitor answers to MSG_PSEUDO_STOP_ALL, and what it does first.
  std::atomic<HostError> stopAllAnswer_{0};
  std::function<void()> onStopAll_;

 private:
  std::mutex mutex_;
  std::vector<uint32_t> broadcasts_;
};

template <typename Record>
void Bind(Record& record, uint32_t serial, FakeSession& session) {
  static const cSerializableOps* const tables[] = {
      &KindOps<SER_SESSION>::kOps, &KindOps<SER_DETECT_REQUEST>::kOps,
      &KindOps<SER_PROCESS_REQUEST>::kOps, &KindOps<SER_PSEUDO_STOP_REQUEST>::kOps};
  const cSerializableOps* ops = &UnrelatedOps::kOps;
  for (const cSerializableOps* table : tables) {
    if (table->GetSerialId(nullptr) == serial) {
      ops = table;
    }
  }
  record.ops = ops;
  record.baseTag = 1;
  record.formatTag = 3;
  record.formatLevel = 2;
  record.handlerContext = session.context;
  record.sessionLock = session.lock;
}

}  // namespace task_test
