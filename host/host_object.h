// Host objects as the plug-in sees them.
//
// A host object is an opaque handle. Its memory begins with two words:
//   word 0: the object's own method table (IO operations, root operations,
//           task-manager operations, lock operations; for a task object the
//           plug-in's own dispatch word),
//   word 1: the object's system interface (HostSystemInterface), filled by
//           the host for every object it makes.
// Every table is a plain struct of function pointers; each function takes the
// object it is called on first. The plug-in never depends on how the host
// implements them, and the host never depends on C++ details of the plug-in.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "host/host_types.h"

struct HostObject;  // opaque

// The system interface every host object offers.
struct HostSystemInterface {
  uint32_t (*GetDwordProperty)(HostObject* self, uint32_t propertyId);
  HostError (*SetDwordProperty)(HostObject* self, uint32_t propertyId, uint32_t value);
  HostError (*SetBoolProperty)(HostObject* self, uint32_t propertyId, int32_t value);
  // Not negative when `handle` names a live object.
  HostError (*CheckObject)(HostObject* self, HostObject* handle, uint32_t reserved1,
                           uint32_t reserved2, uint32_t reserved3, uint32_t reserved4);
  HostError (*CloseObject)(HostObject* self);
  // Synchronous: returns when every receiver is done, with their answer.
  // size: MSG_BUFFER_RECORD (-1) for a record buffer, MSG_BUFFER_NONE (0) for none.
  HostError (*SendMessage)(HostObject* self, uint32_t msgClass, uint32_t msgId, HostObject* context,
                           void* buffer, int32_t size);
  HostError (*RegisterMessageHandler)(HostObject* self, uint32_t msgClass, uint32_t flags,
                                      HostObject* source, uint32_t reserved1,
                                      uint32_t pluginIdFilter, uint32_t reserved2,
                                      uint32_t reserved3);
  HostError (*UnregisterMessageHandler)(HostObject* self, uint32_t msgClass, HostObject* source);
  HostError (*CreateObject)(HostObject* self, HostObject** out, uint32_t interfaceId,
                            uint32_t pluginId, uint32_t subtype);
  HostError (*HeapRealloc)(HostObject* self, void** out, void* old, uint32_t byteSize);
  HostError (*HeapFree)(HostObject* self, void* pointer);
};

// IO objects (IID_IO): byte streams addressed by unsigned 64-bit offsets.
struct HostIoMethods {
  // *outCount receives the bytes read; 0 at the end of the stream.
  HostError (*ReadAt)(HostObject* self, uint32_t* outCount, uint64_t offset, void* buffer,
                      uint32_t size);
  // outCount may be null.
  HostError (*WriteAt)(HostObject* self, uint32_t* outCount, uint64_t offset, const void* buffer,
                       uint32_t size);
  HostError (*GetSize)(HostObject* self, uint64_t* outSize, uint32_t reserved);
  HostError (*SetSize)(HostObject* self, uint64_t size);
};

// An entry of the property table handed over at interface registration:
// six 32-bit words on a 32-bit build. The second word is a value, an offset
// or a reference, so it is pointer-sized.
struct HostPropertyTableEntry {
  uint32_t propertyId;
  uintptr_t value;
  uint32_t size;
  uint32_t flags;
  uint32_t reserved1;
  uint32_t reserved2;
};

// Generic function reference used in the method tables handed to the host.
using HostFunction = void (*)();

struct cSerializable;

// Offered by the host for each record kind it knows.
struct HostSerialDescriptor {
  void (*ReleaseFields)(cSerializable* record);
  HostError (*InitFields)(cSerializable* record, uint32_t reserved);
};

// The root object's own operations.
struct HostRootMethods {
  HostError (*RegisterInterface)(HostObject* self, uint32_t interfaceId, uint32_t pluginId,
                                 uint32_t subtype, uint32_t version, uint32_t instanceSize,
                                 const HostFunction* internalTable, uint32_t internalCount,
                                 const HostFunction* externalTable, uint32_t externalCount,
                                 const HostPropertyTableEntry* propertyTable,
                                 uint32_t propertyCount, uint32_t flags, uint32_t reserved);
  HostError (*RegisterCustomProperty)(HostObject* self, uint32_t* outId, const char* name,
                                      uint32_t typeWord);
  // *outFunction receives the export or null.
  HostError (*ResolveExport)(HostObject* self, HostFunction* outFunction, uint32_t one,
                             uint32_t exportId, uint32_t two);
  // *outDescriptor receives the descriptor or null.
  HostError (*FindSerialDescriptor)(HostObject* self, const HostSerialDescriptor** outDescriptor,
                                    uint32_t serialId);
};

// The task manager's operations.
struct HostTaskManagerMethods {
  HostError (*GetService)(HostObject* self, uint32_t reserved, HostObject* requester,
                          const char* name, HostObject** outService, int32_t minusOne);
  HostError (*ReleaseService)(HostObject* self, uint32_t reserved, HostObject* service);
};

// A session lock: shared/exclusive.
struct HostLockMethods {
  HostError (*Lock)(HostObject* self, uint32_t exclusive);
  HostError (*Unlock)(HostObject* self, uint32_t reserved);
};

// The host's trace output, resolved through EXPORT_TRACE.
using HostTraceFunction = HostError (*)(HostObject* object, uint32_t level, const char* format,
                                        va_list args);

// The two header words of every host object.
struct HostObjectHeader {
  const void* methods;
  const HostSystemInterface* system;
};

namespace host {

inline const HostObjectHeader* HeaderOf(const HostObject* object) {
  return reinterpret_cast<const HostObjectHeader*>(object);
}
inline const HostSystemInterface* System(const HostObject* object) {
  return HeaderOf(object)->system;
}
template <typename Methods>
inline const Methods* MethodsOf(const HostObject* object) {
  return static_cast<const Methods*>(HeaderOf(object)->methods);
}

// System interface.
inline uint32_t GetDwordProperty(HostObject* o, uint32_t id) {
  return System(o)->GetDwordProperty(o, id);
}
inline HostError SetDwordProperty(HostObject* o, uint32_t id, uint32_t value) {
  return System(o)->SetDwordProperty(o, id, value);
}
inline HostError SetBoolProperty(HostObject* o, uint32_t id, int32_t value) {
  return System(o)->SetBoolProperty(o, id, value);
}
inline HostError CheckObject(HostObject* o, HostObject* handle) {
  return System(o)->CheckObject(o, handle, 0, 0, 0, 0);
}
inline HostError CloseObject(HostObject* o) { return System(o)->CloseObject(o); }
inline HostError SendMessage(HostObject* o, uint32_t msgClass, uint32_t msgId, HostObject* context,
                             void* buffer, int32_t size) {
  return System(o)->SendMessage(o, msgClass, msgId, context, buffer, size);
}
inline HostError RegisterMessageHandler(HostObject* o, uint32_t msgClass, uint32_t flags,
                                        HostObject* source, uint32_t pluginIdFilter) {
  return System(o)->RegisterMessageHandler(o, msgClass, flags, source, 0, pluginIdFilter, 0, 0);
}
inline HostError UnregisterMessageHandler(HostObject* o, uint32_t msgClass, HostObject* source) {
  return System(o)->UnregisterMessageHandler(o, msgClass, source);
}
inline HostError CreateObject(HostObject* o, HostObject** out, uint32_t interfaceId,
                              uint32_t pluginId, uint32_t subtype) {
  return System(o)->CreateObject(o, out, interfaceId, pluginId, subtype);
}
// A new temporary IO object (IID_IO, PID_TEMP_IO) made on `parent`.
inline HostError CreateTempIo(HostObject* parent, HostObject** out) {
  return CreateObject(parent, out, IID_IO, PID_TEMP_IO, 0);
}
inline HostError HeapRealloc(HostObject* o, void** out, void* old, uint32_t byteSize) {
  return System(o)->HeapRealloc(o, out, old, byteSize);
}
inline HostError HeapFree(HostObject* o, void* pointer) { return System(o)->HeapFree(o, pointer); }

// IO objects.
inline HostError ReadAt(HostObject* io, uint32_t* outCount, uint64_t offset, void* buffer,
                        uint32_t size) {
  return MethodsOf<HostIoMethods>(io)->ReadAt(io, outCount, offset, buffer, size);
}
inline HostError WriteAt(HostObject* io, uint32_t* outCount, uint64_t offset, const void* buffer,
                         uint32_t size) {
  return MethodsOf<HostIoMethods>(io)->WriteAt(io, outCount, offset, buffer, size);
}
inline HostError GetSize(HostObject* io, uint64_t* outSize) {
  return MethodsOf<HostIoMethods>(io)->GetSize(io, outSize, 0);
}
inline HostError SetSize(HostObject* io, uint64_t size) {
  return MethodsOf<HostIoMethods>(io)->SetSize(io, size);
}

// Root object.
inline HostError RegisterCustomProperty(HostObject* root, uint32_t* outId, const char* name,
                                        uint32_t typeWord) {
  return MethodsOf<HostRootMethods>(root)->RegisterCustomProperty(root, outId, name, typeWord);
}
inline HostError ResolveExport(HostObject* root, HostFunction* out, uint32_t exportId) {
  return MethodsOf<HostRootMethods>(root)->ResolveExport(root, out, 1, exportId, 2);
}
inline HostError FindSerialDescriptor(HostObject* root, const HostSerialDescriptor** out,
                                      uint32_t serialId) {
  return MethodsOf<HostRootMethods>(root)->FindSerialDescriptor(root, out, serialId);
}

// Task manager.
inline HostError GetService(HostObject* taskManager, HostObject* requester, const char* name,
                            HostObject** outService) {
  return MethodsOf<HostTaskManagerMethods>(taskManager)
      ->GetService(taskManager, 0, requester, name, outService, -1);
}
inline HostError ReleaseService(HostObject* taskManager, HostObject* service) {
  return MethodsOf<HostTaskManagerMethods>(taskManager)->ReleaseService(taskManager, 0, service);
}

// Session lock.
inline HostError Lock(HostObject* lock, bool exclusive) {
  return MethodsOf<HostLockMethods>(lock)->Lock(lock, exclusive ? 1u : 0u);
}
inline HostError Unlock(HostObject* lock) {
  return MethodsOf<HostLockMethods>(lock)->Unlock(lock, 0);
}

}  // namespace host
