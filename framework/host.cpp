#include "framework/host.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "framework/shared_lock.h"
#include "framework/temp_stream.h"
#include "host/traffic_records.h"

namespace framework {

namespace {

// Property of the task's task-manager field in the registered property table.
constexpr uint32_t kTaskManagerPropertyId = 0x23201002u;

// Positions in the registered internal method table.
constexpr size_t kOnConstruct = 1;
constexpr size_t kOnInitDone = 3;
constexpr size_t kOnPreClose = 5;
constexpr size_t kMsgReceive = 10;

// Largest instance a task may ask for.
constexpr uint32_t kMaxInstanceSize = 1u << 20;

using OnConstructFunction = HostError (*)(HostObject* object, uint32_t flag);
using TaskLifecycleFunction = HostError (*)(HostObject* task);
using MsgReceiveFunction = HostError (*)(HostObject* task, uint32_t msgClass, uint32_t msgId,
                                         HostObject* context, HostObject* unused1,
                                         HostObject* unused2, void* buffer);
using ExternalMethodFunction = HostError (*)(HostObject* task, uint32_t argument);

enum class Kind { kRoot, kTaskManager, kTask, kIo, kLock, kPlain };

struct ObjectNode;

// Objects are laid out as [prefix][header words][instance data]; the handle
// points at the header, the prefix names the node. kPrefix keeps the header
// and the instance data aligned as operator new aligns.
constexpr size_t kPrefix = alignof(std::max_align_t) > sizeof(void*) ? alignof(std::max_align_t)
                                                                     : sizeof(void*);

ObjectNode* NodeOf(const HostObject* object) {
  return *reinterpret_cast<ObjectNode* const*>(reinterpret_cast<const unsigned char*>(object) -
                                               kPrefix);
}

HostObjectHeader* MutableHeader(HostObject* object) {
  return reinterpret_cast<HostObjectHeader*>(object);
}

// ---------------------------------------------------------------------------
// The host heap. Blocks are tracked process-wide, so that a record's fields
// can be released through a serial descriptor (which is handed only the
// record) and a pointer that is no heap block is refused instead of freed.

struct HeapRegistry {
  std::mutex mutex;
  std::unordered_map<void*, Host::Impl*> blocks;
};

HeapRegistry& Heap() {
  static HeapRegistry* registry = new HeapRegistry();  // lives as long as the process
  return *registry;
}

// Every live host, for the trace export (which the plug-in resolves once and
// keeps for the process's lifetime).
struct HostRegistry {
  std::mutex mutex;
  std::vector<Host::Impl*> hosts;
};

HostRegistry& Hosts() {
  static HostRegistry* registry = new HostRegistry();
  return *registry;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

struct HandlerEntry {
  ObjectNode* receiverNode = nullptr;
  HostObject* receiver = nullptr;
  uint32_t msgClass = 0;
  HostObject* source = nullptr;
  uint32_t pluginFilter = 0;
  uint32_t flags = 0;
  MessageCallback callback;         // host-side receivers
  MsgReceiveFunction msgReceive{};  // tasks

  std::mutex mutex;
  std::condition_variable idle;
  uint32_t active = 0;
  bool removed = false;
};

// Handler calls in progress on this thread, innermost last. Unregistering a
// handler from inside its own call must not wait for that call. Plain
// thread-local words (nothing to destroy when a thread ends: destructors of
// thread-local objects are not dependable on every platform the host runs
// on). Calls nested deeper than this are not recorded.
constexpr uint32_t kMaxNestedHandlers = 64;
thread_local const HandlerEntry* t_runningHandlers[kMaxNestedHandlers];
thread_local uint32_t t_runningDepth = 0;

uint32_t RunningOnThisThread(const HandlerEntry* entry) {
  const uint32_t recorded = std::min(t_runningDepth, kMaxNestedHandlers);
  return static_cast<uint32_t>(std::count(t_runningHandlers, t_runningHandlers + recorded, entry));
}

struct ObjectNode {
  Host::Impl* impl = nullptr;
  Kind kind = Kind::kPlain;
  unsigned char* block = nullptr;
  HostObject* object = nullptr;
  ObjectNode* parent = nullptr;
  std::vector<ObjectNode*> children;  // under the tree mutex
  bool closing = false;               // under the tree mutex

  std::mutex propertyMutex;
  std::unordered_map<uint32_t, uint32_t> properties;

  std::shared_ptr<const InterfaceRegistration> registration;  // tasks
  std::unique_ptr<TempStream> stream;                         // IO
  std::unique_ptr<SharedExclusiveLock> lock;                  // session locks

  uint32_t PluginId() {
    std::lock_guard<std::mutex> guard(propertyMutex);
    auto it = properties.find(PROP_PLUGIN_ID);
    return it == properties.end() ? 0 : it->second;
  }
};

}  // namespace

class Host::Impl {
 public:
  Impl(HostOptions options, TempSpaceLimits limits);
  ~Impl();

  // Objects.
  ObjectNode* NewNode(Kind kind, ObjectNode* parent, uint32_t pluginId, size_t instanceSize,
                      const void* methods);
  void FreeNode(ObjectNode* node);
  void CloseNode(ObjectNode* node);
  bool IsLive(const HostObject* object) const;
  HostError CreateTaskUnder(ObjectNode* parent, uint32_t interfaceId, uint32_t pluginId,
                            HostObject** out);
  HostObject* NewIoUnder(ObjectNode* parent);

  // Messages.
  HostError AddEntry(std::shared_ptr<HandlerEntry> entry);
  void RemoveEntries(HostObject* receiver, uint32_t msgClass, bool anySource, HostObject* source,
                     bool anyClass);
  HostError Send(HostObject* sender, uint32_t msgClass, uint32_t msgId, HostObject* context,
                 void* buffer, int32_t size);

  // Heap.
  HostError HeapRealloc(void** out, void* old, uint32_t byteSize);
  HostError HeapFree(void* pointer);

  const HostOptions options_;
  // Shared by every temporary IO object; outlives them (they close with
  // the host at the latest, before this member goes).
  TempSpace tempSpace_;
  FaultInjector faults_;
  TraceSink trace_;

  mutable std::mutex treeMutex_;
  std::unordered_set<const HostObject*> live_;
  ObjectNode* root_ = nullptr;
  ObjectNode* taskManager_ = nullptr;

  mutable std::mutex registryMutex_;
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const InterfaceRegistration>> interfaces_;
  std::vector<CustomProperty> customProperties_;
  std::map<std::string, HostObject*> services_;
  std::unordered_map<const HostObject*, uint32_t> serviceLinks_;

  std::mutex handlersMutex_;
  std::vector<std::shared_ptr<HandlerEntry>> handlers_;

  std::atomic<size_t> heapBlocks_{0};
};

namespace {

// ---------------------------------------------------------------------------
// System interface.

uint32_t SysGetDwordProperty(HostObject* self, uint32_t propertyId) {
  if (self == nullptr) return 0;
  ObjectNode* node = NodeOf(self);
  std::lock_guard<std::mutex> guard(node->propertyMutex);
  auto it = node->properties.find(propertyId);
  return it == node->properties.end() ? 0 : it->second;
}

HostError SetProperty(HostObject* self, uint32_t propertyId, uint32_t value) {
  if (self == nullptr) return ERR_BAD_POINTER;
  // An object's plug-in id is the host's to give.
  if (propertyId == PROP_PLUGIN_ID) return ERR_NOT_SUPPORTED;
  ObjectNode* node = NodeOf(self);
  try {
    std::lock_guard<std::mutex> guard(node->propertyMutex);
    node->properties[propertyId] = value;
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

HostError SysSetDwordProperty(HostObject* self, uint32_t propertyId, uint32_t value) {
  return SetProperty(self, propertyId, value);
}

HostError SysSetBoolProperty(HostObject* self, uint32_t propertyId, int32_t value) {
  return SetProperty(self, propertyId, value != 0 ? 1u : 0u);
}

HostError SysCheckObject(HostObject* self, HostObject* handle, uint32_t, uint32_t, uint32_t,
                         uint32_t) {
  if (self == nullptr) return ERR_BAD_POINTER;
  if (handle == nullptr) return ERR_NOT_FOUND;
  return NodeOf(self)->impl->IsLive(handle) ? ERR_OK : ERR_NOT_FOUND;
}

HostError SysCloseObject(HostObject* self) {
  if (self == nullptr) return ERR_BAD_POINTER;
  ObjectNode* node = NodeOf(self);
  if (node->kind == Kind::kRoot || node->kind == Kind::kTaskManager) return ERR_NOT_SUPPORTED;
  node->impl->CloseNode(node);
  return ERR_OK;
}

HostError SysSendMessage(HostObject* self, uint32_t msgClass, uint32_t msgId, HostObject* context,
                         void* buffer, int32_t size) {
  if (self == nullptr) return ERR_BAD_POINTER;
  Host::Impl* impl = NodeOf(self)->impl;
  const HostError fault = impl->faults_.Check(HostOp::kSendMessage);
  if (HostFailed(fault)) return fault;
  return impl->Send(self, msgClass, msgId, context, buffer, size);
}

HostError SysRegisterMessageHandler(HostObject* self, uint32_t msgClass, uint32_t flags,
                                    HostObject* source, uint32_t, uint32_t pluginIdFilter, uint32_t,
                                    uint32_t) {
  if (self == nullptr) return ERR_BAD_POINTER;
  ObjectNode* node = NodeOf(self);
  // Only a task has a receiver the host can call (its internal MsgReceive).
  if (node->kind != Kind::kTask || node->registration == nullptr ||
      node->registration->internalTable.size() <= kMsgReceive ||
      node->registration->internalTable[kMsgReceive] == nullptr) {
    return ERR_NOT_SUPPORTED;
  }
  try {
    auto entry = std::make_shared<HandlerEntry>();
    entry->receiverNode = node;
    entry->receiver = self;
    entry->msgClass = msgClass;
    entry->source = source;
    entry->pluginFilter = pluginIdFilter;
    entry->flags = flags;
    entry->msgReceive =
        reinterpret_cast<MsgReceiveFunction>(node->registration->internalTable[kMsgReceive]);
    return node->impl->AddEntry(std::move(entry));
  } catch (...) {
    return ERR_NO_MEMORY;
  }
}

HostError SysUnregisterMessageHandler(HostObject* self, uint32_t msgClass, HostObject* source) {
  if (self == nullptr) return ERR_BAD_POINTER;
  NodeOf(self)->impl->RemoveEntries(self, msgClass, false, source, false);
  return ERR_OK;
}

HostError SysCreateObject(HostObject* self, HostObject** out, uint32_t interfaceId,
                          uint32_t pluginId, uint32_t) {
  if (self == nullptr || out == nullptr) return ERR_BAD_POINTER;
  *out = nullptr;
  ObjectNode* node = NodeOf(self);
  Host::Impl* impl = node->impl;
  const HostError fault = impl->faults_.Check(HostOp::kCreateObject);
  if (HostFailed(fault)) return fault;
  if (interfaceId == IID_IO && pluginId == PID_TEMP_IO) {
    *out = impl->NewIoUnder(node);
    return *out != nullptr ? ERR_OK : ERR_NO_MEMORY;
  }
  return impl->CreateTaskUnder(node, interfaceId, pluginId, out);
}

HostError SysHeapRealloc(HostObject* self, void** out, void* old, uint32_t byteSize) {
  if (self == nullptr || out == nullptr) return ERR_BAD_POINTER;
  Host::Impl* impl = NodeOf(self)->impl;
  const HostError fault = impl->faults_.Check(HostOp::kHeapRealloc);
  if (HostFailed(fault)) return fault;
  return impl->HeapRealloc(out, old, byteSize);
}

HostError SysHeapFree(HostObject* self, void* pointer) {
  if (self == nullptr) return ERR_BAD_POINTER;
  return NodeOf(self)->impl->HeapFree(pointer);
}

constexpr HostSystemInterface kSystem = {
    SysGetDwordProperty,
    SysSetDwordProperty,
    SysSetBoolProperty,
    SysCheckObject,
    SysCloseObject,
    SysSendMessage,
    SysRegisterMessageHandler,
    SysUnregisterMessageHandler,
    SysCreateObject,
    SysHeapRealloc,
    SysHeapFree,
};

// ---------------------------------------------------------------------------
// IO objects.

TempStream* StreamOf(HostObject* self) {
  if (self == nullptr) return nullptr;
  return NodeOf(self)->stream.get();
}

HostError IoReadAt(HostObject* self, uint32_t* outCount, uint64_t offset, void* buffer,
                   uint32_t size) {
  TempStream* stream = StreamOf(self);
  if (stream == nullptr) return ERR_BAD_POINTER;
  const HostError fault = NodeOf(self)->impl->faults_.Check(HostOp::kReadAt);
  if (HostFailed(fault)) return fault;
  if (outCount == nullptr || (buffer == nullptr && size > 0)) return ERR_BAD_POINTER;
  return stream->Read(offset, buffer, size, outCount);
}

HostError IoWriteAt(HostObject* self, uint32_t* outCount, uint64_t offset, const void* buffer,
                    uint32_t size) {
  TempStream* stream = StreamOf(self);
  if (stream == nullptr) return ERR_BAD_POINTER;
  if (outCount != nullptr) *outCount = 0;
  const HostError fault = NodeOf(self)->impl->faults_.Check(HostOp::kWriteAt);
  if (HostFailed(fault)) return fault;
  if (buffer == nullptr && size > 0) return ERR_BAD_POINTER;
  const HostError rc = stream->Write(offset, buffer, size);
  if (HostSucceeded(rc) && outCount != nullptr) *outCount = size;
  return rc;
}

HostError IoGetSize(HostObject* self, uint64_t* outSize, uint32_t) {
  TempStream* stream = StreamOf(self);
  if (stream == nullptr) return ERR_BAD_POINTER;
  const HostError fault = NodeOf(self)->impl->faults_.Check(HostOp::kGetSize);
  if (HostFailed(fault)) return fault;
  if (outSize == nullptr) return ERR_BAD_POINTER;
  *outSize = stream->Size();
  return ERR_OK;
}

HostError IoSetSize(HostObject* self, uint64_t size) {
  TempStream* stream = StreamOf(self);
  if (stream == nullptr) return ERR_BAD_POINTER;
  const HostError fault = NodeOf(self)->impl->faults_.Check(HostOp::kSetSize);
  if (HostFailed(fault)) return fault;
  return stream->SetSize(size);
}

constexpr HostIoMethods kIoMethods = {IoReadAt, IoWriteAt, IoGetSize, IoSetSize};

// ---------------------------------------------------------------------------
// Session locks.

HostError LockLock(HostObject* self, uint32_t exclusive) {
  if (self == nullptr || NodeOf(self)->lock == nullptr) return ERR_BAD_POINTER;
  const HostError fault = NodeOf(self)->impl->faults_.Check(HostOp::kLock);
  if (HostFailed(fault)) return fault;
  return NodeOf(self)->lock->Lock(exclusive != 0);
}

HostError LockUnlock(HostObject* self, uint32_t) {
  if (self == nullptr || NodeOf(self)->lock == nullptr) return ERR_BAD_POINTER;
  return NodeOf(self)->lock->Unlock();
}

constexpr HostLockMethods kLockMethods = {LockLock, LockUnlock};

// ---------------------------------------------------------------------------
// Serial descriptors. InitFields writes the defaults into the fields
// directly (the record is already an object; its operation table stays);
// ReleaseFields gives the strings' storage back to the host heap.

void ReleaseString(HostString& text) {
  if (text.characters != nullptr) {
    HeapRegistry& heap = Heap();
    Host::Impl* owner = nullptr;
    {
      std::lock_guard<std::mutex> guard(heap.mutex);
      auto it = heap.blocks.find(text.characters);
      if (it != heap.blocks.end()) owner = it->second;
    }
    if (owner != nullptr) owner->HeapFree(text.characters);
  }
  text.characters = nullptr;
  text.length = 0;
  text.capacity = 0;
}

void EmptyString(HostString& text) {
  text.characters = nullptr;
  text.length = 0;
  text.capacity = 0;
}

void InitSessionPart(TrafficProtocoller::session_t& s) {
  s.baseTag = 1;
  s.formatTag = 3;
  s.handlerContext = nullptr;
  s.sessionLock = nullptr;
  s.formatLevel = 0;
  EmptyString(s.text1);
  s.value1 = 0;
  s.clientProcessId = 0;
  s.value3 = s.value4 = s.value5 = 0;
  EmptyString(s.text2);
  s.value6 = 0;
  EmptyString(s.text3);
  s.value7 = 0;
}

void ReleaseSessionPart(TrafficProtocoller::session_t& s) {
  ReleaseString(s.text3);
  ReleaseString(s.text2);
  ReleaseString(s.text1);
}

void ReleaseSessionFields(cSerializable* record) {
  if (record != nullptr) ReleaseSessionPart(*static_cast<TrafficProtocoller::session_t*>(record));
}

HostError InitSessionFields(cSerializable* record, uint32_t) {
  if (record == nullptr) return ERR_BAD_POINTER;
  InitSessionPart(*static_cast<TrafficProtocoller::session_t*>(record));
  return ERR_OK;
}

HostError InitProcessMsgFields(cSerializable* record, uint32_t) {
  if (record == nullptr) return ERR_BAD_POINTER;
  auto* message = static_cast<TrafficProtocoller::process_msg_t*>(record);
  InitSessionPart(*message);
  message->direction = 0;
  message->status = 0;
  message->data = nullptr;
  return ERR_OK;
}

void ReleaseMcParamsFields(cSerializable* record) {
  if (record != nullptr)
    ReleaseString(static_cast<TrafficProtocoller::cMCProcessParams*>(record)->text);
}

HostError InitMcParamsFields(cSerializable* record, uint32_t) {
  if (record == nullptr) return ERR_BAD_POINTER;
  auto* params = static_cast<TrafficProtocoller::cMCProcessParams*>(record);
  params->baseTag = 1;
  params->value1 = -1;
  params->value2 = 0;
  EmptyString(params->text);
  params->value3 = 0;
  return ERR_OK;
}

constexpr HostSerialDescriptor kSessionDescriptor = {ReleaseSessionFields, InitSessionFields};
constexpr HostSerialDescriptor kProcessMsgDescriptor = {ReleaseSessionFields, InitProcessMsgFields};
constexpr HostSerialDescriptor kMcParamsDescriptor = {ReleaseMcParamsFields, InitMcParamsFields};

// ---------------------------------------------------------------------------
// Trace export.

HostError TraceExport(HostObject* object, uint32_t level, const char* format, va_list args) {
  Host::Impl* target = nullptr;
  {
    HostRegistry& registry = Hosts();
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (registry.hosts.empty()) return ERR_NOT_AVAILABLE;
    if (object != nullptr) {
      for (Host::Impl* impl : registry.hosts) {
        if (impl->IsLive(object)) {
          target = impl;
          break;
        }
      }
    }
    // Lines that name no object (or one no host knows) go to the newest host.
    if (target == nullptr) target = registry.hosts.back();
  }
  return target->trace_.Write(object, level, format, args);
}

// ---------------------------------------------------------------------------
// Root object.

HostError RootRegisterInterface(HostObject* self, uint32_t interfaceId, uint32_t pluginId,
                                uint32_t subtype, uint32_t version, uint32_t instanceSize,
                                const HostFunction* internalTable, uint32_t internalCount,
                                const HostFunction* externalTable, uint32_t externalCount,
                                const HostPropertyTableEntry* propertyTable, uint32_t propertyCount,
                                uint32_t flags, uint32_t) {
  if (self == nullptr) return ERR_BAD_POINTER;
  Host::Impl* impl = NodeOf(self)->impl;
  const HostError fault = impl->faults_.Check(HostOp::kRegisterInterface);
  if (HostFailed(fault)) return fault;
  if ((internalTable == nullptr && internalCount > 0) ||
      (externalTable == nullptr && externalCount > 0) ||
      (propertyTable == nullptr && propertyCount > 0)) {
    return ERR_BAD_POINTER;
  }
  if (instanceSize > kMaxInstanceSize || internalCount > 4096 || externalCount > 4096 ||
      propertyCount > 4096) {
    return ERR_BAD_PARAMETER;
  }
  try {
    auto registration = std::make_shared<InterfaceRegistration>();
    registration->interfaceId = interfaceId;
    registration->pluginId = pluginId;
    registration->subtype = subtype;
    registration->version = version;
    registration->instanceSize = instanceSize;
    registration->internalTable.assign(internalTable, internalTable + internalCount);
    registration->externalTable.assign(externalTable, externalTable + externalCount);
    registration->propertyTable.assign(propertyTable, propertyTable + propertyCount);
    registration->flags = flags;
    std::lock_guard<std::mutex> guard(impl->registryMutex_);
    impl->interfaces_[{interfaceId, pluginId}] = std::move(registration);
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

HostError RootRegisterCustomProperty(HostObject* self, uint32_t* outId, const char* name,
                                     uint32_t typeWord) {
  if (self == nullptr || outId == nullptr) return ERR_BAD_POINTER;
  Host::Impl* impl = NodeOf(self)->impl;
  const HostError fault = impl->faults_.Check(HostOp::kRegisterCustomProperty);
  if (HostFailed(fault)) return fault;
  if (name == nullptr || *name == '\0') return ERR_BAD_PARAMETER;
  try {
    std::lock_guard<std::mutex> guard(impl->registryMutex_);
    for (const CustomProperty& property : impl->customProperties_) {
      if (property.name == name) {
        *outId = property.id;
        return ERR_OK;
      }
    }
    // Ids keep the type word's high bits; the low bits number the names.
    const uint32_t index = static_cast<uint32_t>(impl->customProperties_.size());
    const uint32_t id = (typeWord & 0xfff00000u) | 0x00080000u | (0x1000u + index);
    impl->customProperties_.push_back(CustomProperty{id, name, typeWord});
    *outId = id;
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

HostError RootResolveExport(HostObject* self, HostFunction* outFunction, uint32_t,
                            uint32_t exportId, uint32_t) {
  if (self == nullptr || outFunction == nullptr) return ERR_BAD_POINTER;
  if (exportId == EXPORT_TRACE) {
    HostTraceFunction trace = TraceExport;
    *outFunction = reinterpret_cast<HostFunction>(trace);
    return ERR_OK;
  }
  *outFunction = nullptr;
  return ERR_NOT_FOUND;
}

HostError RootFindSerialDescriptor(HostObject* self, const HostSerialDescriptor** outDescriptor,
                                   uint32_t serialId) {
  if (self == nullptr || outDescriptor == nullptr) return ERR_BAD_POINTER;
  switch (serialId) {
    case SER_PROCESS_MSG:
      *outDescriptor = &kProcessMsgDescriptor;
      return ERR_OK;
    case SER_MC_PROCESS_PARAMS:
      *outDescriptor = &kMcParamsDescriptor;
      return ERR_OK;
    case SER_SESSION:
      *outDescriptor = &kSessionDescriptor;
      return ERR_OK;
    default:
      *outDescriptor = nullptr;
      return ERR_NOT_FOUND;
  }
}

constexpr HostRootMethods kRootMethods = {RootRegisterInterface, RootRegisterCustomProperty,
                                          RootResolveExport, RootFindSerialDescriptor};

// ---------------------------------------------------------------------------
// Task manager.

HostError TmGetService(HostObject* self, uint32_t, HostObject*, const char* name,
                       HostObject** outService, int32_t) {
  if (self == nullptr || outService == nullptr) return ERR_BAD_POINTER;
  *outService = nullptr;
  if (name == nullptr) return ERR_BAD_PARAMETER;
  Host::Impl* impl = NodeOf(self)->impl;
  HostObject* service = nullptr;
  {
    std::lock_guard<std::mutex> guard(impl->registryMutex_);
    auto it = impl->services_.find(name);
    if (it == impl->services_.end()) return ERR_NOT_FOUND;
    service = it->second;
  }
  if (!impl->IsLive(service)) return ERR_NOT_FOUND;
  std::lock_guard<std::mutex> guard(impl->registryMutex_);
  ++impl->serviceLinks_[service];
  *outService = service;
  return ERR_OK;
}

HostError TmReleaseService(HostObject* self, uint32_t, HostObject* service) {
  if (self == nullptr) return ERR_BAD_POINTER;
  Host::Impl* impl = NodeOf(self)->impl;
  std::lock_guard<std::mutex> guard(impl->registryMutex_);
  auto it = impl->serviceLinks_.find(service);
  if (it == impl->serviceLinks_.end() || it->second == 0) return ERR_NOT_FOUND;
  if (--it->second == 0) impl->serviceLinks_.erase(it);
  return ERR_OK;
}

constexpr HostTaskManagerMethods kTaskManagerMethods = {TmGetService, TmReleaseService};

}  // namespace

// ---------------------------------------------------------------------------
// Host::Impl

Host::Impl::Impl(HostOptions options, TempSpaceLimits limits)
    : options_(std::move(options)), tempSpace_(std::move(limits)) {
  root_ = NewNode(Kind::kRoot, nullptr, 0, 0, &kRootMethods);
  taskManager_ = NewNode(Kind::kTaskManager, root_, 0, 0, &kTaskManagerMethods);
  if (root_ == nullptr || taskManager_ == nullptr) std::abort();  // nothing works without them
  HostRegistry& registry = Hosts();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.hosts.push_back(this);
}

Host::Impl::~Impl() {
  {
    HostRegistry& registry = Hosts();
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.hosts.erase(std::remove(registry.hosts.begin(), registry.hosts.end(), this),
                         registry.hosts.end());
  }
  // Close everything under the root (tasks get their pre-close call), then
  // the root itself.
  std::vector<ObjectNode*> children;
  {
    std::lock_guard<std::mutex> guard(treeMutex_);
    children = root_->children;
  }
  // The task manager goes last: tasks are its children, and other objects
  // may be message targets the tasks still send to while closing.
  std::stable_partition(children.begin(), children.end(),
                        [this](ObjectNode* child) { return child != taskManager_; });
  for (ObjectNode* child : children) CloseNode(child);
  CloseNode(root_);
  // Heap blocks nobody gave back.
  HeapRegistry& heap = Heap();
  std::lock_guard<std::mutex> guard(heap.mutex);
  for (auto it = heap.blocks.begin(); it != heap.blocks.end();) {
    if (it->second == this) {
      std::free(it->first);
      it = heap.blocks.erase(it);
    } else {
      ++it;
    }
  }
}

ObjectNode* Host::Impl::NewNode(Kind kind, ObjectNode* parent, uint32_t pluginId,
                                size_t instanceSize, const void* methods) {
  const size_t bytes = kPrefix + sizeof(HostObjectHeader) + instanceSize;
  auto* block = static_cast<unsigned char*>(::operator new(bytes, std::nothrow));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, bytes);
  auto* node = new (std::nothrow) ObjectNode();
  if (node == nullptr) {
    ::operator delete(block);
    return nullptr;
  }
  node->impl = this;
  node->kind = kind;
  node->block = block;
  node->object = reinterpret_cast<HostObject*>(block + kPrefix);
  *reinterpret_cast<ObjectNode**>(block) = node;
  HostObjectHeader* header = MutableHeader(node->object);
  header->methods = methods;
  // A task's system word is written after its OnConstruct.
  header->system = kind == Kind::kTask ? nullptr : &kSystem;
  try {
    node->properties[PROP_PLUGIN_ID] = pluginId;
    std::lock_guard<std::mutex> guard(treeMutex_);
    live_.insert(node->object);
    if (parent != nullptr) {
      node->parent = parent;
      parent->children.push_back(node);
    }
  } catch (...) {
    std::lock_guard<std::mutex> guard(treeMutex_);
    live_.erase(node->object);
    FreeNode(node);
    return nullptr;
  }
  return node;
}

void Host::Impl::FreeNode(ObjectNode* node) {
  ::operator delete(node->block);
  delete node;
}

bool Host::Impl::IsLive(const HostObject* object) const {
  std::lock_guard<std::mutex> guard(treeMutex_);
  return live_.count(object) != 0;
}

// Closing runs children first, then the object's own pre-close call (tasks),
// then drops every handler the object registered or that listens to it as a
// source, and frees it. A close of an object already being closed (from
// another thread, or from its own pre-close) does nothing.
void Host::Impl::CloseNode(ObjectNode* node) {
  std::vector<ObjectNode*> children;
  {
    std::lock_guard<std::mutex> guard(treeMutex_);
    if (node->closing) return;
    node->closing = true;
    children = node->children;
  }
  for (ObjectNode* child : children) CloseNode(child);
  if (node->kind == Kind::kTask && node->registration != nullptr &&
      node->registration->internalTable.size() > kOnPreClose &&
      node->registration->internalTable[kOnPreClose] != nullptr) {
    reinterpret_cast<TaskLifecycleFunction>(node->registration->internalTable[kOnPreClose])(
        node->object);
  }
  RemoveEntries(node->object, 0, true, nullptr, true);
  RemoveEntries(nullptr, 0, false, node->object, true);
  {
    std::lock_guard<std::mutex> guard(registryMutex_);
    for (auto it = services_.begin(); it != services_.end();) {
      it = it->second == node->object ? services_.erase(it) : std::next(it);
    }
    serviceLinks_.erase(node->object);
  }
  {
    std::lock_guard<std::mutex> guard(treeMutex_);
    live_.erase(node->object);
    // Children that are still attached were closed above; any added while
    // closing are orphaned onto nothing and closed here too.
    children = std::move(node->children);
    node->children.clear();
    if (node->parent != nullptr) {
      auto& siblings = node->parent->children;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
    }
    for (ObjectNode* child : children) child->parent = nullptr;
  }
  for (ObjectNode* child : children) CloseNode(child);
  FreeNode(node);
}

HostObject* Host::Impl::NewIoUnder(ObjectNode* parent) {
  ObjectNode* node = NewNode(Kind::kIo, parent, PID_TEMP_IO, 0, &kIoMethods);
  if (node == nullptr) return nullptr;
  node->stream.reset(new (std::nothrow)
                         TempStream(options_.spillThreshold, options_.tempDirectory, &tempSpace_));
  if (node->stream == nullptr) {
    CloseNode(node);
    return nullptr;
  }
  return node->object;
}

HostError Host::Impl::CreateTaskUnder(ObjectNode* parent, uint32_t interfaceId, uint32_t pluginId,
                                      HostObject** out) {
  *out = nullptr;
  std::shared_ptr<const InterfaceRegistration> registration;
  {
    std::lock_guard<std::mutex> guard(registryMutex_);
    auto it = interfaces_.find({interfaceId, pluginId});
    if (it == interfaces_.end()) return ERR_NOT_FOUND;
    registration = it->second;
  }
  const auto& internal = registration->internalTable;
  // The task-manager field, described by the property table.
  const HostPropertyTableEntry* managerField = nullptr;
  for (const HostPropertyTableEntry& entry : registration->propertyTable) {
    if (entry.propertyId == kTaskManagerPropertyId) managerField = &entry;
  }
  if (managerField != nullptr &&
      (managerField->value > registration->instanceSize ||
       registration->instanceSize - managerField->value < sizeof(HostObject*))) {
    return ERR_BAD_PARAMETER;  // the field would lie outside the instance
  }
  ObjectNode* node = NewNode(Kind::kTask, parent, pluginId, registration->instanceSize, nullptr);
  if (node == nullptr) return ERR_NO_MEMORY;
  node->registration = registration;
  // Constant properties of the interface (four-byte values given in place).
  try {
    std::lock_guard<std::mutex> guard(node->propertyMutex);
    for (const HostPropertyTableEntry& entry : registration->propertyTable) {
      if (entry.propertyId != kTaskManagerPropertyId && entry.size == 4 &&
          entry.propertyId != PROP_PLUGIN_ID) {
        node->properties[entry.propertyId] = static_cast<uint32_t>(entry.value);
      }
    }
  } catch (...) {
  }
  HostObject* task = node->object;
  if (internal.size() > kOnConstruct && internal[kOnConstruct] != nullptr) {
    const HostError rc = reinterpret_cast<OnConstructFunction>(internal[kOnConstruct])(task, 1);
    if (HostFailed(rc)) {
      node->registration = nullptr;  // no pre-close for a task never built
      CloseNode(node);
      return rc;
    }
  }
  // Word 0 now belongs to the plug-in's object; word 1 is ours.
  MutableHeader(task)->system = &kSystem;
  if (managerField != nullptr) {
    unsigned char* instance = reinterpret_cast<unsigned char*>(task) + sizeof(HostObjectHeader);
    HostObject* manager = taskManager_->object;
    std::memcpy(instance + managerField->value, &manager, sizeof(manager));
  }
  if (internal.size() > kOnInitDone && internal[kOnInitDone] != nullptr) {
    const HostError rc = reinterpret_cast<TaskLifecycleFunction>(internal[kOnInitDone])(task);
    if (HostFailed(rc)) {
      node->registration = nullptr;
      CloseNode(node);
      return rc;
    }
  }
  *out = task;
  return ERR_OK;
}

HostError Host::Impl::AddEntry(std::shared_ptr<HandlerEntry> entry) {
  std::lock_guard<std::mutex> guard(handlersMutex_);
  // The same registration again keeps the one there is.
  for (const auto& existing : handlers_) {
    if (existing->receiver == entry->receiver && existing->msgClass == entry->msgClass &&
        existing->source == entry->source && existing->pluginFilter == entry->pluginFilter &&
        !existing->callback && !entry->callback) {
      return ERR_OK;
    }
  }
  handlers_.push_back(std::move(entry));
  return ERR_OK;
}

void Host::Impl::RemoveEntries(HostObject* receiver, uint32_t msgClass, bool anySource,
                               HostObject* source, bool anyClass) {
  std::vector<std::shared_ptr<HandlerEntry>> removed;
  {
    std::lock_guard<std::mutex> guard(handlersMutex_);
    auto matches = [&](const std::shared_ptr<HandlerEntry>& entry) {
      if (receiver != nullptr && entry->receiver != receiver) return false;
      if (!anyClass && entry->msgClass != msgClass) return false;
      if (!anySource && entry->source != source) return false;
      return true;
    };
    for (const auto& entry : handlers_) {
      if (matches(entry)) removed.push_back(entry);
    }
    handlers_.erase(std::remove_if(handlers_.begin(), handlers_.end(), matches), handlers_.end());
  }
  // Wait until calls in progress on other threads have returned.
  for (const auto& entry : removed) {
    const uint32_t mine = RunningOnThisThread(entry.get());
    std::unique_lock<std::mutex> lock(entry->mutex);
    entry->removed = true;
    entry->idle.wait(lock, [&] { return entry->active <= mine; });
  }
}

HostError Host::Impl::Send(HostObject* sender, uint32_t msgClass, uint32_t msgId,
                           HostObject* context, void* buffer, int32_t size) {
  std::vector<HostObject*> lineage;  // the sender and its ancestors
  uint32_t senderPluginId = 0;
  std::vector<std::shared_ptr<HandlerEntry>> receivers;
  try {
    {
      std::lock_guard<std::mutex> guard(treeMutex_);
      for (ObjectNode* node = NodeOf(sender); node != nullptr; node = node->parent) {
        lineage.push_back(node->object);
      }
    }
    senderPluginId = NodeOf(sender)->PluginId();
    std::lock_guard<std::mutex> guard(handlersMutex_);
    for (const auto& entry : handlers_) {
      if (entry->msgClass != msgClass) continue;
      if (entry->pluginFilter != 0 && entry->pluginFilter != senderPluginId) continue;
      if (entry->source != nullptr &&
          std::find(lineage.begin(), lineage.end(), entry->source) == lineage.end()) {
        continue;
      }
      receivers.push_back(entry);
    }
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  HostError answer = ERR_OK;
  for (const auto& entry : receivers) {
    {
      std::lock_guard<std::mutex> lock(entry->mutex);
      if (entry->removed) continue;
      ++entry->active;
    }
    if (t_runningDepth < kMaxNestedHandlers) {
      t_runningHandlers[t_runningDepth] = entry.get();
    }
    ++t_runningDepth;
    HostError rc = ERR_OK;
    try {
      if (entry->callback) {
        rc = entry->callback(msgClass, msgId, sender, context, buffer, size);
      } else {
        rc = entry->msgReceive(entry->receiver, msgClass, msgId, context, sender, nullptr, buffer);
      }
    } catch (...) {
      rc = ERR_UNEXPECTED;  // a host-side handler threw; it stops here
    }
    --t_runningDepth;
    {
      std::lock_guard<std::mutex> lock(entry->mutex);
      --entry->active;
      entry->idle.notify_all();
    }
    if (answer == ERR_OK && rc != ERR_OK) answer = rc;
  }
  return answer;
}

HostError Host::Impl::HeapRealloc(void** out, void* old, uint32_t byteSize) {
  HeapRegistry& heap = Heap();
  std::lock_guard<std::mutex> guard(heap.mutex);
  if (old != nullptr) {
    auto it = heap.blocks.find(old);
    if (it == heap.blocks.end()) return ERR_BAD_POINTER;
  }
  if (byteSize == 0) {
    if (old != nullptr) {
      std::free(old);
      heap.blocks.erase(old);
      --heapBlocks_;
    }
    *out = nullptr;
    return ERR_OK;
  }
  void* fresh = std::realloc(old, byteSize);
  if (fresh == nullptr) return ERR_NO_MEMORY;
  try {
    if (old != nullptr) heap.blocks.erase(old);
    heap.blocks.emplace(fresh, this);
  } catch (...) {
    std::abort();  // the block would be lost to the registry
  }
  if (old == nullptr) ++heapBlocks_;
  *out = fresh;
  return ERR_OK;
}

HostError Host::Impl::HeapFree(void* pointer) {
  if (pointer == nullptr) return ERR_OK;
  HeapRegistry& heap = Heap();
  std::lock_guard<std::mutex> guard(heap.mutex);
  auto it = heap.blocks.find(pointer);
  if (it == heap.blocks.end()) return ERR_BAD_POINTER;
  Host::Impl* owner = it->second;
  heap.blocks.erase(it);
  std::free(pointer);
  --owner->heapBlocks_;
  return ERR_OK;
}

// ---------------------------------------------------------------------------
// Host

Host::Host(HostOptions options) : Host(std::move(options), TempSpaceLimits{}) {}

Host::Host(HostOptions options, TempSpaceLimits limits)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(limits))) {}

Host::~Host() = default;

HostObject* Host::Root() { return impl_->root_->object; }
HostObject* Host::TaskManager() { return impl_->taskManager_->object; }
FaultInjector& Host::Faults() { return impl_->faults_; }
TraceSink& Host::Trace() { return impl_->trace_; }

const InterfaceRegistration* Host::FindInterface(uint32_t interfaceId, uint32_t pluginId) const {
  std::lock_guard<std::mutex> guard(impl_->registryMutex_);
  auto it = impl_->interfaces_.find({interfaceId, pluginId});
  return it == impl_->interfaces_.end() ? nullptr : it->second.get();
}

std::vector<CustomProperty> Host::CustomProperties() const {
  std::lock_guard<std::mutex> guard(impl_->registryMutex_);
  return impl_->customProperties_;
}

std::vector<std::pair<uint32_t, uint32_t>> Host::Interfaces() const {
  std::vector<std::pair<uint32_t, uint32_t>> keys;
  std::lock_guard<std::mutex> guard(impl_->registryMutex_);
  for (const auto& [key, registration] : impl_->interfaces_) keys.push_back(key);
  return keys;
}

void Host::ForgetInterface(uint32_t interfaceId, uint32_t pluginId) {
  std::shared_ptr<const InterfaceRegistration> registration;
  {
    std::lock_guard<std::mutex> guard(impl_->registryMutex_);
    auto it = impl_->interfaces_.find({interfaceId, pluginId});
    if (it == impl_->interfaces_.end()) return;
    registration = it->second;
    impl_->interfaces_.erase(it);
  }
  std::vector<const HostObject*> tasks;
  {
    std::lock_guard<std::mutex> guard(impl_->treeMutex_);
    for (const HostObject* object : impl_->live_) {
      ObjectNode* node = NodeOf(object);
      if (node->kind == Kind::kTask && node->registration == registration && !node->closing) {
        tasks.push_back(object);
      }
    }
  }
  // A task may close others from its pre-close call; close only what lives.
  for (const HostObject* task : tasks) {
    if (impl_->IsLive(task)) impl_->CloseNode(NodeOf(task));
  }
}

uint32_t Host::CustomPropertyId(const std::string& name) const {
  std::lock_guard<std::mutex> guard(impl_->registryMutex_);
  for (const CustomProperty& property : impl_->customProperties_) {
    if (property.name == name) return property.id;
  }
  return 0;
}

HostError Host::CreateTask(uint32_t interfaceId, uint32_t pluginId, HostObject** outTask) {
  if (outTask == nullptr) return ERR_BAD_POINTER;
  return impl_->CreateTaskUnder(impl_->taskManager_, interfaceId, pluginId, outTask);
}

HostError Host::CallTaskMethod(HostObject* task, uint32_t position, uint32_t argument) {
  if (task == nullptr || !impl_->IsLive(task)) return ERR_BAD_POINTER;
  ObjectNode* node = NodeOf(task);
  if (node->kind != Kind::kTask || node->registration == nullptr) return ERR_NOT_SUPPORTED;
  const auto& external = node->registration->externalTable;
  if (position >= external.size() || external[position] == nullptr) return ERR_NOT_IMPLEMENTED;
  return reinterpret_cast<ExternalMethodFunction>(external[position])(task, argument);
}

HostObject* Host::NewObject(HostObject* parent, uint32_t pluginId) {
  ObjectNode* parentNode = parent != nullptr ? NodeOf(parent) : impl_->taskManager_;
  ObjectNode* node = impl_->NewNode(Kind::kPlain, parentNode, pluginId, 0, nullptr);
  return node != nullptr ? node->object : nullptr;
}

HostError Host::AddHandler(HostObject* receiver, uint32_t msgClass, HostObject* source,
                           uint32_t pluginIdFilter, MessageCallback callback) {
  if (receiver == nullptr || !callback) return ERR_BAD_POINTER;
  try {
    auto entry = std::make_shared<HandlerEntry>();
    entry->receiverNode = NodeOf(receiver);
    entry->receiver = receiver;
    entry->msgClass = msgClass;
    entry->source = source;
    entry->pluginFilter = pluginIdFilter;
    entry->callback = std::move(callback);
    return impl_->AddEntry(std::move(entry));
  } catch (...) {
    return ERR_NO_MEMORY;
  }
}

void Host::RemoveHandlers(HostObject* receiver, uint32_t msgClass) {
  if (receiver == nullptr) return;
  impl_->RemoveEntries(receiver, msgClass, true, nullptr, false);
}

void Host::RegisterService(const std::string& name, HostObject* service) {
  std::lock_guard<std::mutex> guard(impl_->registryMutex_);
  if (service == nullptr) {
    impl_->services_.erase(name);
  } else {
    impl_->services_[name] = service;
  }
}

uint32_t Host::ServiceLinks(HostObject* service) const {
  std::lock_guard<std::mutex> guard(impl_->registryMutex_);
  auto it = impl_->serviceLinks_.find(service);
  return it == impl_->serviceLinks_.end() ? 0 : it->second;
}

HostObject* Host::NewTempIo() { return impl_->NewIoUnder(impl_->root_); }

HostObject* Host::NewSessionLock() {
  ObjectNode* node = impl_->NewNode(Kind::kLock, impl_->root_, 0, 0, &kLockMethods);
  if (node == nullptr) return nullptr;
  node->lock.reset(new (std::nothrow) SharedExclusiveLock());
  if (node->lock == nullptr) {
    impl_->CloseNode(node);
    return nullptr;
  }
  return node->object;
}

size_t Host::LiveObjectCount() const {
  std::lock_guard<std::mutex> guard(impl_->treeMutex_);
  return impl_->live_.size();
}

size_t Host::LiveHeapBlockCount() const { return impl_->heapBlocks_.load(); }

const TempSpace& Host::TempSpaceUse() const { return impl_->tempSpace_; }

bool Host::IsSpilled(HostObject* io) const {
  if (io == nullptr || !impl_->IsLive(io)) return false;
  TempStream* stream = NodeOf(io)->stream.get();
  return stream != nullptr && stream->Spilled();
}

}  // namespace framework
