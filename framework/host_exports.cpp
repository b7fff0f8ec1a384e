/*
 * Holds the functions the plug-in calls through the tables attached to host objects, the constant
 * tables that list them, and the accessors that hand those tables to the host. A table function
 * rejects a null object before it looks up the node; the work then goes to that node or to its
 * host's tree, router and registrations. Operations with a HostOp ask the host's fault injector
 * before doing their work. Two things are shared by the whole process: the heap registry, and the
 * list of live hosts through which a trace line finds its sink.
 */
#include "framework/host_exports.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/heap_registry.h"
#include "framework/host_impl.h"
#include "framework/record_descriptors.h"

namespace framework {
namespace {

// Largest instance a task may ask for, and the longest table it may hand over.
constexpr uint32_t kMaxInstanceSize = 1u << 20;
constexpr uint32_t kMaxTableEntries = 4096;

// Does not test for null, so callers must have done that first.
Host::Impl* HostOf(HostObject* object) { return NodeOf(object)->impl; }

// ---------------------------------------------------------------------------
// System interface.

uint32_t SysGetDwordProperty(HostObject* self, uint32_t propertyId) {
  if (self == nullptr) {
    return 0;
  }
  return NodeOf(self)->Property(propertyId);
}

// Both property setters go through here, so that neither can change the plug-in id.
HostError SetProperty(HostObject* self, uint32_t propertyId, uint32_t value) {
  if (self == nullptr) {
    return ERR_BAD_POINTER;
  }
  // An object's plug-in id is the host's to give.
  if (propertyId == PROP_PLUGIN_ID) {
    return ERR_NOT_SUPPORTED;
  }
  return NodeOf(self)->SetProperty(propertyId, value);
}

HostError SysSetDwordProperty(HostObject* self, uint32_t propertyId, uint32_t value) {
  return SetProperty(self, propertyId, value);
}

// Stores exactly 1 or 0: a value of 5 or -1 is kept as 1.
HostError SysSetBoolProperty(HostObject* self, uint32_t propertyId, int32_t value) {
  return SetProperty(self, propertyId, value != 0 ? 1u : 0u);
}

HostError SysCheckObject(HostObject* self, HostObject* handle, uint32_t, uint32_t, uint32_t,
                         uint32_t) {
  if (self == nullptr) {
    return ERR_BAD_POINTER;
  }
  // A null handle is an ordinary "not there" answer; only a null self counts as a bad pointer.
  if (handle == nullptr) {
    return ERR_NOT_FOUND;
  }
  return HostOf(self)->tree_.IsLive(handle) ? ERR_OK : ERR_NOT_FOUND;
}

HostError SysCloseObject(HostObject* self) {
  if (self == nullptr) {
    return ERR_BAD_POINTER;
  }
  ObjectNode* node = NodeOf(self);
  // These two live as long as the host, whose destructor closes them by calling CloseNode
  // directly.
  if (node->kind == ObjectKind::kRoot || node->kind == ObjectKind::kTaskManager) {
    return ERR_NOT_SUPPORTED;
  }
  // CloseNode gives no result and does nothing for an object already being closed, so that case
  // answers ERR_OK too. The node must not be used afterwards, as it may have been freed.
  node->impl->CloseNode(node);
  return ERR_OK;
}

HostError SysSendMessage(HostObject* self, uint32_t msgClass, uint32_t msgId, HostObject* context,
                         void* buffer, int32_t size) {
  if (self == nullptr) {
    return ERR_BAD_POINTER;
  }
  Host::Impl* impl = HostOf(self);
  // Checked before routing, so a message that is made to fail reaches no handler. Here and in the
  // other operations a planned code takes effect only if HostFailed accepts it as a failure;
  // otherwise the work goes on.
  const HostError fault = impl->faults_.Check(HostOp::kSendMessage);
  if (HostFailed(fault)) {
    return fault;
  }
  return impl->Send(self, msgClass, msgId, context, buffer, size);
}

HostError SysRegisterMessageHandler(HostObject* self, uint32_t msgClass, uint32_t flags,
                                    HostObject* source, uint32_t, uint32_t pluginIdFilter, uint32_t,
                                    uint32_t) {
  if (self == nullptr) {
    return ERR_BAD_POINTER;
  }
  ObjectNode* node = NodeOf(self);
  // Only a task has a receiver the host can call (its internal MsgReceive).
  if (node->kind != ObjectKind::kTask || node->registration == nullptr ||
      node->registration->internalTable.size() <= kMsgReceive ||
      node->registration->internalTable[kMsgReceive] == nullptr) {
    return ERR_NOT_SUPPORTED;
  }
  std::shared_ptr<HandlerEntry> entry =
      MessageRouter::NewEntry(self, msgClass, source, pluginIdFilter, flags);
  if (entry == nullptr) {
    return ERR_NO_MEMORY;
  }
  // Filled in before Add, because once the router has the entry, a send on another thread may call
  // it.
  entry->msgReceive =
      reinterpret_cast<MsgReceiveFunction>(node->registration->internalTable[kMsgReceive]);
  return node->impl->router_.Add(std::move(entry));
}

HostError SysUnregisterMessageHandler(HostObject* self, uint32_t msgClass, HostObject* source) {
  if (self == nullptr) {
    return ERR_BAD_POINTER;
  }
  // The answer is ERR_OK whether or not a handler matched the class and source.
  HostOf(self)->router_.RemoveHandlers(self, msgClass, source);
  return ERR_OK;
}

HostError SysCreateObject(HostObject* self, HostObject** out, uint32_t interfaceId,
                          uint32_t pluginId, uint32_t) {
  if (self == nullptr || out == nullptr) {
    return ERR_BAD_POINTER;
  }
  *out = nullptr;
  ObjectNode* node = NodeOf(self);
  Host::Impl* impl = node->impl;
  // *out is already null here, so a creation that is made to fail never leaves an old pointer with
  // the caller.
  const HostError fault = impl->faults_.Check(HostOp::kCreateObject);
  if (HostFailed(fault)) {
    return fault;
  }
  // This pair is served by the host itself and needs no registration; any other pair is looked up
  // as a task interface. Either way the new object becomes a child of self and is closed with it.
  if (interfaceId == IID_IO && pluginId == PID_TEMP_IO) {
    *out = impl->NewIoUnder(node);
    return *out != nullptr ? ERR_OK : ERR_NO_MEMORY;
  }
  return impl->CreateTaskUnder(node, interfaceId, pluginId, out);
}

HostError SysHeapRealloc(HostObject* self, void** out, void* old, uint32_t byteSize) {
  if (self == nullptr || out == nullptr) {
    return ERR_BAD_POINTER;
  }
  Host::Impl* impl = HostOf(self);
  // A planned failure leaves *out untouched and `old` still allocated, just as a real shortage of
  // memory does in the registry.
  const HostError fault = impl->faults_.Check(HostOp::kHeapRealloc);
  if (HostFailed(fault)) {
    return fault;
  }
  return HeapRegistry::Process().Realloc(impl, out, old, byteSize);
}

HostError SysHeapFree(HostObject* self, void* pointer) {
  if (self == nullptr) {
    return ERR_BAD_POINTER;
  }
  // The registry spans all hosts, so self need not belong to the host that owns the block. Freeing
  // has no HostOp and cannot be made to fail.
  return HeapRegistry::Process().Free(pointer);
}

// The entries are positional and must keep the order of the fields in HostSystemInterface.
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
  // A node without a stream gives null as well, so the single test in each IO method covers both a
  // null object and one of another kind. It has to come before HostOf, which needs a non-null
  // object.
  if (self == nullptr) {
    return nullptr;
  }
  return NodeOf(self)->stream.get();
}

HostError IoReadAt(HostObject* self, uint32_t* outCount, uint64_t offset, void* buffer,
                   uint32_t size) {
  TempStream* stream = StreamOf(self);
  if (stream == nullptr) {
    return ERR_BAD_POINTER;
  }
  const HostError fault = HostOf(self)->faults_.Check(HostOp::kReadAt);
  if (HostFailed(fault)) {
    return fault;
  }
  // Arguments are judged after the fault check, so a call with bad ones is still counted and can
  // take the planned failure. A null buffer is accepted for a size of 0, but outCount is required
  // here, unlike in IoWriteAt.
  if (outCount == nullptr || (buffer == nullptr && size > 0)) {
    return ERR_BAD_POINTER;
  }
  return stream->Read(offset, buffer, size, outCount);
}

HostError IoWriteAt(HostObject* self, uint32_t* outCount, uint64_t offset, const void* buffer,
                    uint32_t size) {
  TempStream* stream = StreamOf(self);
  if (stream == nullptr) {
    return ERR_BAD_POINTER;
  }
  // Cleared ahead of the fault and buffer checks, so that a write failing there reports 0 bytes.
  if (outCount != nullptr) {
    *outCount = 0;
  }
  const HostError fault = HostOf(self)->faults_.Check(HostOp::kWriteAt);
  if (HostFailed(fault)) {
    return fault;
  }
  if (buffer == nullptr && size > 0) {
    return ERR_BAD_POINTER;
  }
  const HostError rc = stream->Write(offset, buffer, size);
  // Write returns no count, so success is reported as the whole size: 512 bytes asked for gives
  // 512, and a failure leaves the 0 set above.
  if (HostSucceeded(rc) && outCount != nullptr) {
    *outCount = size;
  }
  return rc;
}

HostError IoGetSize(HostObject* self, uint64_t* outSize, uint32_t) {
  TempStream* stream = StreamOf(self);
  if (stream == nullptr) {
    return ERR_BAD_POINTER;
  }
  const HostError fault = HostOf(self)->faults_.Check(HostOp::kGetSize);
  if (HostFailed(fault)) {
    return fault;
  }
  if (outSize == nullptr) {
    return ERR_BAD_POINTER;
  }
  *outSize = stream->Size();
  return ERR_OK;
}

HostError IoSetSize(HostObject* self, uint64_t size) {
  TempStream* stream = StreamOf(self);
  if (stream == nullptr) {
    return ERR_BAD_POINTER;
  }
  const HostError fault = HostOf(self)->faults_.Check(HostOp::kSetSize);
  if (HostFailed(fault)) {
    return fault;
  }
  return stream->SetSize(size);
}

constexpr HostIoMethods kIoMethods = {IoReadAt, IoWriteAt, IoGetSize, IoSetSize};

// ---------------------------------------------------------------------------
// Session locks.

HostError LockLock(HostObject* self, uint32_t exclusive) {
  if (self == nullptr || NodeOf(self)->lock == nullptr) {
    return ERR_BAD_POINTER;
  }
  // Comes before the wait for the lock: a planned failure returns at once with nothing held, so
  // the caller must not unlock after it.
  const HostError fault = HostOf(self)->faults_.Check(HostOp::kLock);
  if (HostFailed(fault)) {
    return fault;
  }
  return NodeOf(self)->lock->Lock(exclusive != 0);
}

// The second argument is ignored, and no fault is checked, so the kLock count covers attempts to
// lock and not unlocks.
HostError LockUnlock(HostObject* self, uint32_t) {
  if (self == nullptr || NodeOf(self)->lock == nullptr) {
    return ERR_BAD_POINTER;
  }
  return NodeOf(self)->lock->Unlock();
}

// Both functions have the same signature, so swapping them would still compile.
constexpr HostLockMethods kLockMethods = {LockLock, LockUnlock};

// ---------------------------------------------------------------------------
// Trace export: every live host, newest last. The plug-in resolves the
// export once and keeps it for the process's lifetime.

struct TraceHosts {
  // Guards `hosts` in TraceExport, JoinTraceHosts and LeaveTraceHosts.
  std::mutex mutex;
  // Not owned: each host adds itself and takes itself out again.
  std::vector<Host::Impl*> hosts;
};

TraceHosts& LiveTraceHosts() {
  static TraceHosts* const hosts = new TraceHosts();  // lives as long as the process
  return *hosts;
}

HostError TraceExport(HostObject* object, uint32_t level, const char* format, va_list args) {
  Host::Impl* target = nullptr;
  {
    TraceHosts& live = LiveTraceHosts();
    std::lock_guard<std::mutex> guard(live.mutex);
    if (live.hosts.empty()) {
      return ERR_NOT_AVAILABLE;
    }
    if (object != nullptr) {
      for (Host::Impl* impl : live.hosts) {
        // The export serves every host in the process, so the object's host is found by asking
        // each tree whether the object is live, not by taking it from the object, which may
        // already be closed.
        if (impl->tree_.IsLive(object)) {
          target = impl;
          break;
        }
      }
    }
    // Lines that name no object (or one no host knows) go to the newest host.
    if (target == nullptr) {
      // JoinTraceHosts appends, so the last entry is the newest. With A and then B joined this is
      // B, and A again once B has left.
      target = live.hosts.back();
    }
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
  if (self == nullptr) {
    return ERR_BAD_POINTER;
  }
  Host::Impl* impl = HostOf(self);
  const HostError fault = impl->faults_.Check(HostOp::kRegisterInterface);
  if (HostFailed(fault)) {
    return fault;
  }
  // A null table is fine with a count of 0, and then gives an empty vector below.
  if ((internalTable == nullptr && internalCount > 0) ||
      (externalTable == nullptr && externalCount > 0) ||
      (propertyTable == nullptr && propertyCount > 0)) {
    return ERR_BAD_POINTER;
  }
  // The limits themselves are allowed: 4096 entries pass and 4097 are refused. Testing them before
  // the copy bounds the memory one registration can take.
  if (instanceSize > kMaxInstanceSize || internalCount > kMaxTableEntries ||
      externalCount > kMaxTableEntries || propertyCount > kMaxTableEntries) {
    return ERR_BAD_PARAMETER;
  }
  std::shared_ptr<InterfaceRegistration> registration;
  try {
    registration = std::make_shared<InterfaceRegistration>();
    registration->interfaceId = interfaceId;
    registration->pluginId = pluginId;
    registration->subtype = subtype;
    registration->version = version;
    registration->instanceSize = instanceSize;
    // The tables are copied, so the caller's arrays may go away after this call. The functions
    // they point to must stay loaded for as long as tasks use them.
    registration->internalTable.assign(internalTable, internalTable + internalCount);
    registration->externalTable.assign(externalTable, externalTable + externalCount);
    registration->propertyTable.assign(propertyTable, propertyTable + propertyCount);
    registration->flags = flags;
  } catch (...) {
    // No exception may leave through the function table, so a failed allocation becomes an error
    // code.
    return ERR_NO_MEMORY;
  }
  // Shared ownership matters: a task keeps its own reference to the registration it was made from,
  // so its tables outlast a replacement.
  return impl->registrations_.AddInterface(std::move(registration));
}

HostError RootRegisterCustomProperty(HostObject* self, uint32_t* outId, const char* name,
                                     uint32_t typeWord) {
  if (self == nullptr || outId == nullptr) {
    return ERR_BAD_POINTER;
  }
  Host::Impl* impl = HostOf(self);
  const HostError fault = impl->faults_.Check(HostOp::kRegisterCustomProperty);
  if (HostFailed(fault)) {
    return fault;
  }
  if (name == nullptr || *name == '\0') {
    return ERR_BAD_PARAMETER;
  }
  return impl->registrations_.AddCustomProperty(name, typeWord, outId);
}

HostError RootResolveExport(HostObject* self, HostFunction* outFunction, uint32_t,
                            uint32_t exportId, uint32_t) {
  if (self == nullptr || outFunction == nullptr) {
    return ERR_BAD_POINTER;
  }
  if (exportId == EXPORT_TRACE) {
    // The typed variable makes the compiler check TraceExport against HostTraceFunction before the
    // cast hides its signature. The caller has to cast back to that type before calling it.
    HostTraceFunction trace = TraceExport;
    *outFunction = reinterpret_cast<HostFunction>(trace);
    return ERR_OK;
  }
  *outFunction = nullptr;
  return ERR_NOT_FOUND;
}

HostError RootFindSerialDescriptor(HostObject* self, const HostSerialDescriptor** outDescriptor,
                                   uint32_t serialId) {
  if (self == nullptr || outDescriptor == nullptr) {
    return ERR_BAD_POINTER;
  }
  *outDescriptor = FindRecordDescriptor(serialId);
  // An unknown id leaves *outDescriptor null along with ERR_NOT_FOUND.
  return *outDescriptor != nullptr ? ERR_OK : ERR_NOT_FOUND;
}

constexpr HostRootMethods kRootMethods = {RootRegisterInterface, RootRegisterCustomProperty,
                                          RootResolveExport, RootFindSerialDescriptor};

// ---------------------------------------------------------------------------
// Task manager.

HostError TmGetService(HostObject* self, uint32_t, HostObject*, const char* name,
                       HostObject** outService, int32_t) {
  if (self == nullptr || outService == nullptr) {
    return ERR_BAD_POINTER;
  }
  *outService = nullptr;
  if (name == nullptr) {
    return ERR_BAD_PARAMETER;
  }
  // LinkService writes outService only on success, which is why it was cleared above. A name whose
  // service is no longer live gives ERR_NOT_FOUND, and each success adds a link to be given back
  // through TmReleaseService.
  return HostOf(self)->LinkService(name, outService);
}

HostError TmReleaseService(HostObject* self, uint32_t, HostObject* service) {
  if (self == nullptr) {
    return ERR_BAD_POINTER;
  }
  return HostOf(self)->registrations_.UnlinkService(service);
}

constexpr HostTaskManagerMethods kTaskManagerMethods = {TmGetService, TmReleaseService};

}  // namespace

// The tables have static storage, so objects can hold these pointers without owning them.
const HostSystemInterface* SystemTable() { return &kSystem; }
const HostIoMethods* IoTable() { return &kIoMethods; }
const HostLockMethods* LockTable() { return &kLockMethods; }
const HostRootMethods* RootTable() { return &kRootMethods; }
const HostTaskManagerMethods* TaskManagerTable() { return &kTaskManagerMethods; }

// Called as the last step of the Impl constructor, so trace lines reach only a host that is fully
// built.
void JoinTraceHosts(Host::Impl* host) {
  TraceHosts& live = LiveTraceHosts();
  std::lock_guard<std::mutex> guard(live.mutex);
  live.hosts.push_back(host);
}

// Called first in the Impl destructor. Lines traced while its tasks are closing therefore go to
// another live host, or get ERR_NOT_AVAILABLE when there is none.
void LeaveTraceHosts(Host::Impl* host) {
  TraceHosts& live = LiveTraceHosts();
  std::lock_guard<std::mutex> guard(live.mutex);
  // Keeps the order of the remaining hosts, which TraceExport relies on to find the newest.
  live.hosts.erase(std::remove(live.hosts.begin(), live.hosts.end(), host), live.hosts.end());
}

}  // namespace framework
