#include "plugin/registration.h"

#include "host/custom_properties.h"
#include "host/trace.h"
#include "task/pop3_protocoller.h"

namespace pop3 {
namespace {

// The external methods: the host calls position k with the task first; the
// call goes on, arguments unchanged, to the task's iTask method k.
HostError External0(HostObject* task, uint32_t argument) {
  return CPOP3Protocoller::FromObject(task)->Method0(argument);
}
HostError External1(HostObject* task, uint32_t argument) {
  return CPOP3Protocoller::FromObject(task)->Method1(argument);
}
HostError External2(HostObject* task, uint32_t argument) {
  return CPOP3Protocoller::FromObject(task)->Method2(argument);
}
HostError External3(HostObject* task, uint32_t argument) {
  return CPOP3Protocoller::FromObject(task)->SetState(argument);
}
HostError External4(HostObject* task, uint32_t argument) {
  return CPOP3Protocoller::FromObject(task)->Method4(argument);
}

template <typename Function>
HostFunction AsHostFunction(Function function) {
  return reinterpret_cast<HostFunction>(function);
}

// The internal methods, at the positions the host calls them by; the
// tables are constant and valid while the library is loaded.
const HostFunction kInternalTable[kInternalTableSize] = {
    nullptr,
    AsHostFunction(&CPOP3Protocoller::OnConstruct),  // 1
    nullptr,
    AsHostFunction(&CPOP3Protocoller::OnInitDone),  // 3
    nullptr,
    AsHostFunction(&CPOP3Protocoller::OnPreClose),  // 5
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    AsHostFunction(&CPOP3Protocoller::MsgReceive),  // 10
    nullptr,
};

const HostFunction kExternalTable[kExternalTableSize] = {
    AsHostFunction(&External0), AsHostFunction(&External1), AsHostFunction(&External2),
    AsHostFunction(&External3), AsHostFunction(&External4),
};

constexpr char kConstantText[] = "1";

// Entry 3 tells the host where the task-manager reference lives in the
// instance data; its size is that of a reference (4 on 32-bit builds).
const HostPropertyTableEntry kPropertyTable[kPropertyTableSize] = {
    {kPropertyConstantDword, 1, 4, 4, 0, 0},
    {kPropertyConstantText, reinterpret_cast<uintptr_t>(kConstantText), sizeof(kConstantText), 12,
     0, 0},
    // The property is the pointer itself.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    {kPropertyTaskManager, kTaskManagerOffset, sizeof(HostObject*), 51, 0, 0},
};

// Registers one custom property; stores its id only when it was given.
HostError RegisterProperty(HostObject* root, host::CustomProperty property) {
  uint32_t given = 0;
  const host::CustomPropertyInfo info = host::InfoOf(property);
  const HostError code = host::RegisterCustomProperty(root, &given, info.name, info.typeWord);
  if (HostSucceeded(code)) {
    host::SetCustomPropertyId(property, given);
  }
  return code;
}

}  // namespace

HostError Registration(HostObject* root) {
  if (root == nullptr) {
    return ERR_UNEXPECTED;
  }
  for (const host::CustomProperty property : host::kCustomProperties) {
    host::SetCustomPropertyId(property, 0);
  }

  const auto* const methods = host::MethodsOf<HostRootMethods>(root);
  HostError code = methods->RegisterInterface(
      root, IID_TASK, PID_POP3_PROTOCOLLER, kTaskSubtype, kTaskVersion,
      CPOP3Protocoller::kInstanceSize, kInternalTable, kInternalTableSize, kExternalTable,
      kExternalTableSize, kPropertyTable, kPropertyTableSize, kTaskInterfaceFlags, 0);
  if (HostFailed(code)) {
    host::Trace(root, host::kTraceRegistration, "Task(IID_TASK) registered [%terr]", code);
    return code;
  }
  for (const host::CustomProperty property : host::kCustomProperties) {
    code = RegisterProperty(root, property);
    if (HostFailed(code)) {
      return code;
    }
  }
  return code;
}

}  // namespace pop3
