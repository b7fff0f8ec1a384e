/*
 * Plays the part of a plug-in and checks how the host creates, calls, messages and closes its
 * tasks. The fixture registers tables of plain functions; the host calls them with a task whose
 * memory is viewed as a fake struct, and they log what they saw in a recorder reached through a
 * global pointer. The tests then compare that log with what the host returned and with the objects
 * still alive. Registration has to come before creation, and tasks of the fixture's host have to
 * be closed before the fixture goes. The last test covers named services, which need no task.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "framework/host.h"
#include "host/host_object.h"

namespace {

constexpr uint32_t kPluginId = 777;
constexpr uint32_t kClass = 0x33330000u;

// The fake task's memory: the two header words, then its instance data.
struct FakeTask {
  // The plug-in's own word: the construct callback sets it and the host must leave it alone
  // afterwards.
  const void* dispatch;
  // Filled by the host between construct and init.
  const HostSystemInterface* system;
  uint32_t constructed;
  // The host writes this field too, at the offset that the third property entry gives.
  HostObject* taskManager;
  uint32_t received;
};
// Sizes and offsets given to the host leave out the two header words. With 8-byte pointers the
// struct takes 40 bytes, so the instance size is 40 - 16 = 24 and the manager field, at 24 in the
// struct, has offset 8.
constexpr size_t kHeader = 2 * sizeof(void*);
constexpr size_t kInstanceSize = sizeof(FakeTask) - kHeader;
constexpr uintptr_t kManagerOffset = offsetof(FakeTask, taskManager) - kHeader;
// Only its address counts: it marks the dispatch word as set by the fake.
const int kDispatch = 0;

// What the fake table's functions saw, and what they answer.
struct Recorder {
  std::vector<std::string> calls;
  HostError constructAnswer = ERR_OK;
  HostError initAnswer = ERR_OK;
  bool registerOnInit = false;
  bool zeroedAtConstruct = false;
  HostObject* lastContext = nullptr;
  HostObject* lastSender = nullptr;
  void* lastBuffer = nullptr;
};
// The callbacks are plain functions without a context argument, so they find the running test's
// recorder here. It is null outside a fixture's life.
Recorder* g_recorder = nullptr;

FakeTask* AsFake(HostObject* task) { return reinterpret_cast<FakeTask*>(task); }

HostError OnConstruct(HostObject* object, uint32_t flag) {
  FakeTask* task = AsFake(object);
  // Has to be read before the lines below write to the task. It shows that the host hands over
  // cleared memory and fills in its own fields later.
  g_recorder->zeroedAtConstruct =
      task->dispatch == nullptr && task->system == nullptr && task->taskManager == nullptr;
  g_recorder->calls.push_back("construct " + std::to_string(flag));
  task->dispatch = &kDispatch;
  task->constructed = 1;
  return g_recorder->constructAnswer;
}

HostError OnInitDone(HostObject* object) {
  FakeTask* task = AsFake(object);
  // Adds one word for each field already set, so the log shows the state at this moment. "init
  // dispatch system manager" means the host filled its two fields and kept the plug-in's word.
  g_recorder->calls.push_back(std::string("init") +
                              (task->dispatch == &kDispatch ? " dispatch" : "") +
                              (task->system != nullptr ? " system" : "") +
                              (task->taskManager != nullptr ? " manager" : ""));
  if (g_recorder->registerOnInit) {
    // Registers while creation is still running, so a failing init can show whether the handler is
    // cleaned up with the task.
    host::RegisterMessageHandler(object, kClass, 1, task->taskManager, 0);
  }
  return g_recorder->initAnswer;
}

HostError OnPreClose(HostObject* object) {
  // The question mark would show that the task's memory was no longer intact when the host
  // announced the close.
  g_recorder->calls.push_back(AsFake(object)->dispatch == &kDispatch ? "preclose" : "preclose?");
  return ERR_OK;
}

// The parameter called unused1 carries the sender, as the message test confirms. The answer 4 is
// an arbitrary non-zero value that a test can recognise as the result of SendMessage.
HostError MsgReceive(HostObject* object, uint32_t msgClass, uint32_t msgId, HostObject* context,
                     HostObject* unused1, HostObject*, void* buffer) {
  ++AsFake(object)->received;
  g_recorder->calls.push_back("message " + std::to_string(msgClass == kClass) + " " +
                              std::to_string(msgId));
  g_recorder->lastContext = context;
  g_recorder->lastSender = unused1;
  g_recorder->lastBuffer = buffer;
  return 4;
}

// Each position gets a function of its own, and the result names both position and argument:
// position 3 with argument 7 gives 307. A call through the wrong slot is therefore visible.
template <uint32_t kPosition>
HostError External(HostObject*, uint32_t argument) {
  return static_cast<HostError>(kPosition * 100 + argument);
}

// Erases the signature so that different functions fit one table. The caller has to cast back to
// the real type before calling.
HostFunction F(auto function) { return reinterpret_cast<HostFunction>(function); }

class TasksTest : public ::testing::Test {
 protected:
  TasksTest() {
    g_recorder = &recorder_;
    // The slot number decides when the host calls a function, so the indexes below must not move.
    // The other eight slots stay null.
    internal_.assign(12, nullptr);
    internal_[1] = F(&OnConstruct);
    internal_[3] = F(&OnInitDone);
    internal_[5] = F(&OnPreClose);
    internal_[10] = F(&MsgReceive);
    external_ = {F(&External<0>), F(&External<1>), F(&External<2>), F(&External<3>),
                 F(&External<4>)};
    // The third entry's value is an offset into the instance, not a plain constant: it tells the
    // host where to store the task manager. The first is a constant that a test reads back.
    properties_ = {{0x21a00082u, 1, 4, 4, 0, 0},
                   {0x20900083u, reinterpret_cast<uintptr_t>("1"), 2, 12, 0, 0},
                   {0x23201002u, kManagerOffset, 4, 51, 0, 0}};
  }
  // Members are destroyed after this body, so host_ goes when the pointer is already null. A test
  // must close its tasks itself, or the pre-close callback would go through null.
  ~TasksTest() override { g_recorder = nullptr; }

  HostError Register(uint32_t instanceSize = kInstanceSize) {
    return MethodsOf()->RegisterInterface(host_.Root(), IID_TASK, kPluginId, 0, 1, instanceSize,
                                          internal_.data(), static_cast<uint32_t>(internal_.size()),
                                          external_.data(), static_cast<uint32_t>(external_.size()),
                                          properties_.data(),
                                          static_cast<uint32_t>(properties_.size()), 16, 0);
  }
  const HostRootMethods* MethodsOf() { return host::MethodsOf<HostRootMethods>(host_.Root()); }

  Recorder recorder_;
  std::vector<HostFunction> internal_;
  std::vector<HostFunction> external_;
  std::vector<HostPropertyTableEntry> properties_;
  framework::Host host_;
};

TEST_F(TasksTest, RegistrationIsKept) {
  ASSERT_EQ(Register(), ERR_OK);
  const framework::InterfaceRegistration* registration = host_.FindInterface(IID_TASK, kPluginId);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->instanceSize, kInstanceSize);
  EXPECT_EQ(registration->internalTable.size(), 12u);
  EXPECT_EQ(registration->externalTable.size(), 5u);
  EXPECT_EQ(registration->propertyTable.size(), 3u);
  EXPECT_EQ(registration->flags, 16u);
  // The plug-in id is part of the key, so another id with the same interface finds nothing.
  EXPECT_EQ(host_.FindInterface(IID_TASK, kPluginId + 1), nullptr);
}

TEST_F(TasksTest, RegistrationRefusesMissingTables) {
  // A count of 3 with a null table is the error here; the other two tables are null with a count
  // of 0.
  EXPECT_EQ(MethodsOf()->RegisterInterface(host_.Root(), IID_TASK, kPluginId, 0, 1, 8, nullptr, 3,
                                           nullptr, 0, nullptr, 0, 0, 0),
            ERR_BAD_POINTER);
  EXPECT_EQ(host_.FindInterface(IID_TASK, kPluginId), nullptr);
}

TEST_F(TasksTest, CreationRunsConstructThenFillsHeaderAndManagerThenInitDone) {
  ASSERT_EQ(Register(), ERR_OK);
  HostObject* task = nullptr;
  ASSERT_EQ(host_.CreateTask(IID_TASK, kPluginId, &task), ERR_OK);
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(recorder_.zeroedAtConstruct);
  EXPECT_EQ(recorder_.calls,
            (std::vector<std::string>{"construct 1", "init dispatch system manager"}));
  EXPECT_EQ(AsFake(task)->dispatch, &kDispatch);  // word 0 stays the plug-in's
  EXPECT_EQ(AsFake(task)->taskManager, host_.TaskManager());
  EXPECT_EQ(host::GetDwordProperty(task, PROP_PLUGIN_ID), kPluginId);
  EXPECT_EQ(host::GetDwordProperty(task, 0x21a00082u), 1u);  // constant property
  EXPECT_EQ(host::CheckObject(host_.Root(), task), ERR_OK);

  host::CloseObject(task);
  EXPECT_EQ(recorder_.calls.back(), "preclose");
  // The pointer is stale by now. It is only passed as a value to be checked and must not be read
  // through.
  EXPECT_LT(host::CheckObject(host_.Root(), task), 0);
}

TEST_F(TasksTest, ExternalMethodsByPosition) {
  ASSERT_EQ(Register(), ERR_OK);
  HostObject* task = nullptr;
  ASSERT_EQ(host_.CreateTask(IID_TASK, kPluginId, &task), ERR_OK);
  for (uint32_t position = 0; position < 5; ++position) {
    EXPECT_EQ(host_.CallTaskMethod(task, position, 7), static_cast<HostError>(position * 100 + 7));
  }
  // Five functions are registered, so position 5 is the first one past the table. A plain object
  // below has no such table and gets a different error.
  EXPECT_EQ(host_.CallTaskMethod(task, 5, 7), ERR_NOT_IMPLEMENTED);
  HostObject* plain = host_.NewObject(nullptr, 0);
  EXPECT_EQ(host_.CallTaskMethod(plain, 3, 1), ERR_NOT_SUPPORTED);
  host::CloseObject(task);
}

struct CreationFailure {
  const char* name;
  HostError constructAnswer;
  HostError initAnswer;
  std::vector<std::string> calls;
};

TEST_F(TasksTest, FailedConstructOrInitLeavesNoObject) {
  const CreationFailure cases[] = {
      {"construct", ERR_NO_MEMORY, ERR_OK, {"construct 1"}},
      {"initDone", ERR_OK, ERR_NOT_FOUND, {"construct 1", "init dispatch system manager"}},
  };
  ASSERT_EQ(Register(), ERR_OK);
  // Taken after registration, so that a task left behind by a failed creation is the only thing
  // that could raise the count.
  const size_t before = host_.LiveObjectCount();
  for (const CreationFailure& c : cases) {
    // Assigning keeps the recorder at the same address, so the global pointer stays valid while
    // log and answers start afresh.
    recorder_ = Recorder{};
    recorder_.constructAnswer = c.constructAnswer;
    recorder_.initAnswer = c.initAnswer;
    recorder_.registerOnInit = true;
    // Starts non-null so that the test can tell whether a failed creation clears the output.
    HostObject* task = host_.TaskManager();
    EXPECT_EQ(host_.CreateTask(IID_TASK, kPluginId, &task),
              HostFailed(c.constructAnswer) ? c.constructAnswer : c.initAnswer)
        << c.name;
    EXPECT_EQ(task, nullptr) << c.name;
    EXPECT_EQ(recorder_.calls, c.calls) << c.name;  // no pre-close for either
    EXPECT_EQ(host_.LiveObjectCount(), before) << c.name;
  }
  // The handler the failed init registered went with it.
  EXPECT_EQ(host::SendMessage(host_.TaskManager(), kClass, 1, nullptr, nullptr, 0), 0);
}

TEST_F(TasksTest, ManagerFieldOutsideTheInstanceIsRefused) {
  // Valid offsets end before 24 with 8-byte pointers, so a pointer stored here would lie wholly
  // outside the instance. The check comes before construct, which is why the log stays empty.
  properties_[2].value = kInstanceSize;  // one past the end
  ASSERT_EQ(Register(), ERR_OK);
  HostObject* task = nullptr;
  EXPECT_EQ(host_.CreateTask(IID_TASK, kPluginId, &task), ERR_BAD_PARAMETER);
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(TasksTest, UnregisteredInterfaceIsNotFound) {
  HostObject* task = nullptr;
  EXPECT_EQ(host_.CreateTask(IID_TASK, kPluginId, &task), ERR_NOT_FOUND);
  EXPECT_EQ(host::CreateObject(host_.Root(), &task, IID_TASK, kPluginId, 0), ERR_NOT_FOUND);
}

TEST_F(TasksTest, CreateObjectMakesATaskToo) {
  ASSERT_EQ(Register(), ERR_OK);
  HostObject* parent = host_.NewObject(nullptr, 0);
  HostObject* task = nullptr;
  ASSERT_EQ(host::CreateObject(parent, &task, IID_TASK, kPluginId, 0), ERR_OK);
  EXPECT_EQ(AsFake(task)->taskManager, host_.TaskManager());
  host::CloseObject(parent);  // closes the task with it
  EXPECT_EQ(recorder_.calls.back(), "preclose");
  EXPECT_LT(host::CheckObject(host_.Root(), task), 0);
}

TEST_F(TasksTest, TaskHandlersReceiveThroughMsgReceive) {
  recorder_.registerOnInit = true;
  ASSERT_EQ(Register(), ERR_OK);
  HostObject* task = nullptr;
  ASSERT_EQ(host_.CreateTask(IID_TASK, kPluginId, &task), ERR_OK);
  // Registering the same handler again keeps one registration.
  EXPECT_EQ(host::RegisterMessageHandler(task, kClass, 1, host_.TaskManager(), 0), ERR_OK);
  HostObject* sender = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
  HostObject* context = host_.NewObject(nullptr, 0);
  int buffer = 0;
  EXPECT_EQ(host::SendMessage(sender, kClass, 9, context, &buffer, MSG_BUFFER_RECORD), 4);
  EXPECT_EQ(AsFake(task)->received, 1u);
  EXPECT_EQ(recorder_.lastContext, context);
  EXPECT_EQ(recorder_.lastSender, sender);
  EXPECT_EQ(recorder_.lastBuffer, &buffer);
  // The 1 says that the message class matched, the 9 is the message id.
  EXPECT_EQ(recorder_.calls.back(), "message 1 9");

  EXPECT_EQ(host::UnregisterMessageHandler(task, kClass, host_.TaskManager()), ERR_OK);
  EXPECT_EQ(host::SendMessage(sender, kClass, 9, context, &buffer, MSG_BUFFER_RECORD), 0);
  EXPECT_EQ(AsFake(task)->received, 1u);
  host::CloseObject(task);
}

// Unregistering names the source: a registration of the same class with
// another source stays, and a registration with a plug-in filter is another
// registration.
TEST_F(TasksTest, UnregisterRemovesTheNamedSourceOnly) {
  ASSERT_EQ(Register(), ERR_OK);
  HostObject* task = nullptr;
  ASSERT_EQ(host_.CreateTask(IID_TASK, kPluginId, &task), ERR_OK);
  ASSERT_EQ(host::RegisterMessageHandler(task, kClass, 1, host_.TaskManager(), 0), ERR_OK);
  ASSERT_EQ(host::RegisterMessageHandler(task, kClass, 1, host_.Root(), 0), ERR_OK);
  // The filter equals the sender's plug-in id, so this registration fires as well. One message
  // reaches the task three times, once for each registration.
  ASSERT_EQ(host::RegisterMessageHandler(task, kClass, 1, host_.Root(), PID_TRAFFIC_MONITOR),
            ERR_OK);
  HostObject* sender = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
  host::SendMessage(sender, kClass, 1, nullptr, nullptr, 0);
  EXPECT_EQ(AsFake(task)->received, 3u);
  EXPECT_EQ(host::UnregisterMessageHandler(task, kClass, host_.TaskManager()), ERR_OK);
  host::SendMessage(sender, kClass, 2, nullptr, nullptr, 0);
  // Only the two registrations with the root as source are left, so the count goes from 3 to 5.
  EXPECT_EQ(AsFake(task)->received, 5u);
  // Both registrations with the root as source go together.
  EXPECT_EQ(host::UnregisterMessageHandler(task, kClass, host_.Root()), ERR_OK);
  host::SendMessage(sender, kClass, 3, nullptr, nullptr, 0);
  EXPECT_EQ(AsFake(task)->received, 5u);
  host::CloseObject(task);
}

TEST_F(TasksTest, OnlyTasksRegisterThroughTheSystemInterface) {
  HostObject* plain = host_.NewObject(nullptr, 0);
  EXPECT_EQ(host::RegisterMessageHandler(plain, kClass, 0, nullptr, 0), ERR_NOT_SUPPORTED);
}

TEST_F(TasksTest, ForgetInterfaceClosesItsTasks) {
  ASSERT_EQ(Register(), ERR_OK);
  HostObject* task = nullptr;
  ASSERT_EQ(host_.CreateTask(IID_TASK, kPluginId, &task), ERR_OK);
  host_.ForgetInterface(IID_TASK, kPluginId);
  EXPECT_EQ(recorder_.calls.back(), "preclose");
  EXPECT_LT(host::CheckObject(host_.Root(), task), 0);
  EXPECT_EQ(host_.FindInterface(IID_TASK, kPluginId), nullptr);
}

TEST_F(TasksTest, HostDestructionPreClosesTasks) {
  // Uses a host of its own so that it can be destroyed while the recorder is still reachable. The
  // variable does not hide the namespace, because a name before :: is looked up among namespaces
  // and types only.
  auto host = std::make_unique<framework::Host>();
  ASSERT_EQ(host::MethodsOf<HostRootMethods>(host->Root())
                ->RegisterInterface(host->Root(), IID_TASK, kPluginId, 0, 1, kInstanceSize,
                                    internal_.data(), 12, external_.data(), 5, properties_.data(),
                                    3, 16, 0),
            ERR_OK);
  HostObject* task = nullptr;
  ASSERT_EQ(host->CreateTask(IID_TASK, kPluginId, &task), ERR_OK);
  host.reset();
  EXPECT_EQ(recorder_.calls.back(), "preclose");
}

// --- services ----------------------------------------------------------------

TEST_F(TasksTest, ServicesByName) {
  HostObject* monitor = host_.NewObject(nullptr, PID_TRAFFIC_MONITOR);
  host_.RegisterService("TrafficMonitor", monitor);
  // A non-null start value shows that a failed lookup clears the output.
  HostObject* service = host_.Root();
  EXPECT_EQ(host::GetService(host_.TaskManager(), nullptr, "NoSuchService", &service),
            ERR_NOT_FOUND);
  EXPECT_EQ(service, nullptr);
  ASSERT_EQ(host::GetService(host_.TaskManager(), nullptr, "TrafficMonitor", &service), ERR_OK);
  EXPECT_EQ(service, monitor);
  ASSERT_EQ(host::GetService(host_.TaskManager(), nullptr, "TrafficMonitor", &service), ERR_OK);
  // Each successful lookup adds a link, even for the same service and caller, and each release
  // takes one away. The third release finds none left.
  EXPECT_EQ(host_.ServiceLinks(monitor), 2u);
  EXPECT_EQ(host::ReleaseService(host_.TaskManager(), monitor), ERR_OK);
  EXPECT_EQ(host::ReleaseService(host_.TaskManager(), monitor), ERR_OK);
  EXPECT_EQ(host_.ServiceLinks(monitor), 0u);
  EXPECT_EQ(host::ReleaseService(host_.TaskManager(), monitor), ERR_NOT_FOUND);
  EXPECT_EQ(host::GetService(host_.TaskManager(), nullptr, nullptr, &service), ERR_BAD_PARAMETER);

  host::CloseObject(monitor);  // a closed service is withdrawn
  EXPECT_EQ(host::GetService(host_.TaskManager(), nullptr, "TrafficMonitor", &service),
            ERR_NOT_FOUND);
}

}  // namespace
