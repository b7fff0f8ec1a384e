#include "framework/host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "framework/heap_registry.h"
#include "framework/host_exports.h"
#include "framework/host_impl.h"

namespace framework {

namespace {

// Property of the task's task-manager field in the registered property table.
constexpr uint32_t kTaskManagerPropertyId = 0x23201002u;

using OnConstructFunction = HostError (*)(HostObject* object, uint32_t flag);
using TaskLifecycleFunction = HostError (*)(HostObject* task);
using ExternalMethodFunction = HostError (*)(HostObject* task, uint32_t argument);

// The registered internal method at `position`, or null.
HostFunction InternalMethod(const InterfaceRegistration& registration, size_t position) {
  const auto& internal = registration.internalTable;
  return position < internal.size() ? internal[position] : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host::Impl

Host::Impl::Impl(HostOptions options, TempSpaceLimits limits)
    : options_(std::move(options)), tempSpace_(std::move(limits)), tree_(this) {
  root_ = tree_.NewNode(ObjectKind::kRoot, nullptr, 0, 0, RootTable(), SystemTable());
  taskManager_ =
      tree_.NewNode(ObjectKind::kTaskManager, root_, 0, 0, TaskManagerTable(), SystemTable());
  if (root_ == nullptr || taskManager_ == nullptr) {
    std::abort();  // nothing works without them
  }
  JoinTraceHosts(this);
}

Host::Impl::~Impl() {
  LeaveTraceHosts(this);
  // Close everything under the root (tasks get their pre-close call), then
  // the root itself. The task manager goes last: tasks are its children, and
  // other objects may be message targets the tasks still send to while
  // closing.
  std::vector<ObjectNode*> children = tree_.Children(root_);
  std::stable_partition(children.begin(), children.end(),
                        [this](ObjectNode* child) { return child != taskManager_; });
  for (ObjectNode* child : children) {
    CloseNode(child);
  }
  CloseNode(root_);
  HeapRegistry::Process().FreeAll(this);
}

ObjectNode* Host::Impl::NewPlainNode(ObjectNode* parent, uint32_t pluginId) {
  return tree_.NewNode(ObjectKind::kPlain, parent, pluginId, 0, nullptr, SystemTable());
}

HostObject* Host::Impl::NewIoUnder(ObjectNode* parent) {
  ObjectNode* node =
      tree_.NewNode(ObjectKind::kIo, parent, PID_TEMP_IO, 0, IoTable(), SystemTable());
  if (node == nullptr) {
    return nullptr;
  }
  node->stream.reset(new (std::nothrow)
                         TempStream(options_.spillThreshold, options_.tempDirectory, &tempSpace_));
  if (node->stream == nullptr) {
    CloseNode(node);
    return nullptr;
  }
  return node->object;
}

HostObject* Host::Impl::NewLock() {
  ObjectNode* node = tree_.NewNode(ObjectKind::kLock, root_, 0, 0, LockTable(), SystemTable());
  if (node == nullptr) {
    return nullptr;
  }
  node->lock.reset(new (std::nothrow) SharedExclusiveLock());
  if (node->lock == nullptr) {
    CloseNode(node);
    return nullptr;
  }
  return node->object;
}

// Closing runs children first, then the object's own pre-close call (tasks),
// then drops every handler the object registered or that listens to it as a
// source, and frees it. A close of an object already being closed (from
// another thread, or from its own pre-close) does nothing.
void Host::Impl::CloseNode(ObjectNode* node) {
  std::vector<ObjectNode*> children;
  if (!tree_.BeginClose(node, &children)) {
    return;
  }
  for (ObjectNode* child : children) {
    CloseNode(child);
  }
  if (node->kind == ObjectKind::kTask && node->registration != nullptr) {
    HostFunction preClose = InternalMethod(*node->registration, kOnPreClose);
    if (preClose != nullptr) {
      reinterpret_cast<TaskLifecycleFunction>(preClose)(node->object);
    }
  }
  router_.RemoveObject(node->object);
  registrations_.ForgetObject(node->object);
  // Children still attached were closed above; any added while closing are
  // orphaned onto nothing and closed here too.
  for (ObjectNode* orphan : tree_.Detach(node)) {
    CloseNode(orphan);
  }
  ObjectTree::Free(node);
}

HostError Host::Impl::CreateTaskUnder(ObjectNode* parent, uint32_t interfaceId, uint32_t pluginId,
                                      HostObject** out) {
  *out = nullptr;
  const std::shared_ptr<const InterfaceRegistration> registration =
      registrations_.FindInterface(interfaceId, pluginId);
  if (registration == nullptr) {
    return ERR_NOT_FOUND;
  }
  // The task-manager field, described by the property table.
  const HostPropertyTableEntry* managerField = nullptr;
  for (const HostPropertyTableEntry& entry : registration->propertyTable) {
    if (entry.propertyId == kTaskManagerPropertyId) {
      managerField = &entry;
    }
  }
  if (managerField != nullptr &&
      (managerField->value > registration->instanceSize ||
       // NOLINTNEXTLINE(bugprone-sizeof-expression): the field holds the pointer
       registration->instanceSize - managerField->value < sizeof(HostObject*))) {
    return ERR_BAD_PARAMETER;  // the field would lie outside the instance
  }
  // A task's system word is written after its OnConstruct.
  ObjectNode* node = tree_.NewNode(ObjectKind::kTask, parent, pluginId, registration->instanceSize,
                                   nullptr, nullptr);
  if (node == nullptr) {
    return ERR_NO_MEMORY;
  }
  node->registration = registration;
  // Constant properties of the interface (four-byte values given in place).
  for (const HostPropertyTableEntry& entry : registration->propertyTable) {
    if (entry.propertyId != kTaskManagerPropertyId && entry.size == 4 &&
        entry.propertyId != PROP_PLUGIN_ID) {
      node->SetProperty(entry.propertyId, static_cast<uint32_t>(entry.value));
    }
  }
  HostObject* task = node->object;
  if (HostFunction construct = InternalMethod(*registration, kOnConstruct)) {
    const HostError rc = reinterpret_cast<OnConstructFunction>(construct)(task, 1);
    if (HostFailed(rc)) {
      node->registration = nullptr;  // no pre-close for a task never built
      CloseNode(node);
      return rc;
    }
  }
  // Word 0 now belongs to the plug-in's object; word 1 is ours.
  reinterpret_cast<HostObjectHeader*>(task)->system = SystemTable();
  if (managerField != nullptr) {
    unsigned char* instance = reinterpret_cast<unsigned char*>(task) + sizeof(HostObjectHeader);
    HostObject* manager = taskManager_->object;
    std::memcpy(instance + managerField->value, &manager,
                sizeof(manager));  // NOLINT(bugprone-sizeof-expression): the pointer itself
  }
  if (HostFunction initDone = InternalMethod(*registration, kOnInitDone)) {
    const HostError rc = reinterpret_cast<TaskLifecycleFunction>(initDone)(task);
    if (HostFailed(rc)) {
      node->registration = nullptr;
      CloseNode(node);
      return rc;
    }
  }
  *out = task;
  return ERR_OK;
}

void Host::Impl::ForgetInterface(uint32_t interfaceId, uint32_t pluginId) {
  const std::shared_ptr<const InterfaceRegistration> registration =
      registrations_.TakeInterface(interfaceId, pluginId);
  if (registration == nullptr) {
    return;
  }
  // A task may close others from its pre-close call; close only what lives.
  for (const HostObject* task : tree_.OpenTasksOf(registration.get())) {
    if (tree_.IsLive(task)) {
      CloseNode(NodeOf(task));
    }
  }
}

HostError Host::Impl::Send(HostObject* sender, uint32_t msgClass, uint32_t msgId,
                           HostObject* context, void* buffer, int32_t size) {
  std::vector<HostObject*> lineage;  // the sender and its ancestors
  try {
    tree_.Lineage(sender, &lineage);
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  return router_.Send(sender, lineage, NodeOf(sender)->PluginId(), msgClass, msgId, context, buffer,
                      size);
}

HostError Host::Impl::LinkService(const char* name, HostObject** outService) {
  HostObject* service = nullptr;
  try {
    service = registrations_.FindService(name);
  } catch (...) {
    return ERR_NO_MEMORY;  // the name could not be made a string
  }
  if (service == nullptr || !tree_.IsLive(service)) {
    return ERR_NOT_FOUND;
  }
  const HostError rc = registrations_.LinkService(service);
  if (HostSucceeded(rc)) {
    *outService = service;
  }
  return rc;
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
  // The registrations keep it until it is forgotten or registered again.
  return impl_->registrations_.FindInterface(interfaceId, pluginId).get();
}

std::vector<CustomProperty> Host::CustomProperties() const {
  return impl_->registrations_.CustomProperties();
}

std::vector<std::pair<uint32_t, uint32_t>> Host::Interfaces() const {
  return impl_->registrations_.Interfaces();
}

void Host::ForgetInterface(uint32_t interfaceId, uint32_t pluginId) {
  impl_->ForgetInterface(interfaceId, pluginId);
}

uint32_t Host::CustomPropertyId(const std::string& name) const {
  return impl_->registrations_.CustomPropertyId(name);
}

HostError Host::CreateTask(uint32_t interfaceId, uint32_t pluginId, HostObject** outTask) {
  if (outTask == nullptr) {
    return ERR_BAD_POINTER;
  }
  return impl_->CreateTaskUnder(impl_->taskManager_, interfaceId, pluginId, outTask);
}

HostError Host::CallTaskMethod(HostObject* task, uint32_t position, uint32_t argument) {
  if (task == nullptr || !impl_->tree_.IsLive(task)) {
    return ERR_BAD_POINTER;
  }
  ObjectNode* node = NodeOf(task);
  if (node->kind != ObjectKind::kTask || node->registration == nullptr) {
    return ERR_NOT_SUPPORTED;
  }
  const auto& external = node->registration->externalTable;
  if (position >= external.size() || external[position] == nullptr) {
    return ERR_NOT_IMPLEMENTED;
  }
  return reinterpret_cast<ExternalMethodFunction>(external[position])(task, argument);
}

HostObject* Host::NewObject(HostObject* parent, uint32_t pluginId) {
  ObjectNode* parentNode = parent != nullptr ? NodeOf(parent) : impl_->taskManager_;
  ObjectNode* node = impl_->NewPlainNode(parentNode, pluginId);
  return node != nullptr ? node->object : nullptr;
}

HostError Host::AddHandler(HostObject* receiver, uint32_t msgClass, HostObject* source,
                           uint32_t pluginIdFilter, MessageCallback callback) {
  if (receiver == nullptr || !callback) {
    return ERR_BAD_POINTER;
  }
  std::shared_ptr<HandlerEntry> entry =
      MessageRouter::NewEntry(receiver, msgClass, source, pluginIdFilter, 0);
  if (entry == nullptr) {
    return ERR_NO_MEMORY;
  }
  try {
    entry->callback = std::move(callback);
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  return impl_->router_.Add(std::move(entry));
}

void Host::RemoveHandlers(HostObject* receiver, uint32_t msgClass) {
  if (receiver == nullptr) {
    return;
  }
  impl_->router_.RemoveHandlers(receiver, msgClass);
}

void Host::RegisterService(const std::string& name, HostObject* service) {
  impl_->registrations_.SetService(name, service);
}

uint32_t Host::ServiceLinks(HostObject* service) const {
  return impl_->registrations_.ServiceLinks(service);
}

HostObject* Host::NewTempIo() { return impl_->NewIoUnder(impl_->root_); }

HostObject* Host::NewSessionLock() { return impl_->NewLock(); }

size_t Host::LiveObjectCount() const { return impl_->tree_.LiveCount(); }

size_t Host::LiveHeapBlockCount() const { return HeapRegistry::Process().LiveBlocks(impl_.get()); }

const TempSpace& Host::TempSpaceUse() const { return impl_->tempSpace_; }

bool Host::IsSpilled(HostObject* io) const {
  if (io == nullptr || !impl_->tree_.IsLive(io)) {
    return false;
  }
  TempStream* stream = NodeOf(io)->stream.get();
  return stream != nullptr && stream->Spilled();
}

}  // namespace framework
