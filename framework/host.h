// The host: our stand-in for the component framework the plug-in runs in.
//
// One Host instance is one framework: a root object, a task manager, an
// object system with properties, liveness and message routing, temporary IO
// objects, services by name, session locks, a trace sink and fault injection.
// Tests, benchmarks and pop3guard all use it; the plug-in sees it only
// through the tables declared in host/.
//
// Object tree: root -> task manager -> {tasks, services, objects made by
// NewObject}; every object made with CreateObject is a child of the object it
// was made on. Closing an object closes its children.
//
// Message routing: SendMessage on object X reaches every handler registered
// for the class whose source is null, X itself or an ancestor of X, and whose
// plug-in filter is 0 or X's PROP_PLUGIN_ID. Handlers run synchronously in
// the sending thread, in registration order; the answer is the first
// non-zero answer of a handler (0 when none). Unregistering a handler waits
// until calls of it that are in progress on other threads have returned.
// Registering the same task handler again (same class, source and filter)
// keeps the one registration there is. A task's MsgReceive gets the sender
// as its first unused argument.
//
// Fault injection: the ABI operations (what the plug-in calls through the
// tables) consult Faults(); the host-side helpers below do not.
//
// Thread safety: every operation may be called from any thread. One IO
// object is meant for one thread at a time, but is locked all the same.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/fault_injector.h"
#include "framework/temp_space.h"
#include "framework/trace_sink.h"
#include "host/host_object.h"

namespace framework {

struct HostOptions {
  // Temporary IO keeps streams up to this size in memory, then spills them
  // to an unlinked temporary file.
  uint64_t spillThreshold = 1024 * 1024;
  // Folder for spilled streams; empty: $TMPDIR or /tmp.
  std::string tempDirectory;
};

// What the plug-in registered with RegisterInterface.
struct InterfaceRegistration {
  uint32_t interfaceId = 0;
  uint32_t pluginId = 0;
  uint32_t subtype = 0;
  uint32_t version = 0;
  uint32_t instanceSize = 0;
  std::vector<HostFunction> internalTable;
  std::vector<HostFunction> externalTable;
  std::vector<HostPropertyTableEntry> propertyTable;
  uint32_t flags = 0;
};

struct CustomProperty {
  uint32_t id = 0;
  std::string name;
  uint32_t typeWord = 0;
};

// Receives messages for a host-side object (a service, a message target).
// Arguments: class, id, the object the message was sent on, the context
// object, buffer and size.
using MessageCallback =
    std::function<HostError(uint32_t msgClass, uint32_t msgId, HostObject* sender,
                            HostObject* context, void* buffer, int32_t size)>;

class Host {
 public:
  explicit Host(HostOptions options = {});
  // With limits on one temporary IO object and on all of them together: a
  // write or SetSize past one fails with ERR_NO_MEMORY (see TempSpace).
  Host(HostOptions options, TempSpaceLimits limits);
  // Closes every object still open; tasks get their pre-close call first.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  HostObject* Root();
  HostObject* TaskManager();
  FaultInjector& Faults();
  TraceSink& Trace();

  // Registrations the plug-in made.
  const InterfaceRegistration* FindInterface(uint32_t interfaceId, uint32_t pluginId) const;
  std::vector<CustomProperty> CustomProperties() const;
  // Every registration, as (interface id, plug-in id).
  std::vector<std::pair<uint32_t, uint32_t>> Interfaces() const;
  // Closes the tasks made from a registration, then forgets it (before the
  // library that holds its tables goes away).
  void ForgetInterface(uint32_t interfaceId, uint32_t pluginId);
  // 0 when no such property was registered.
  uint32_t CustomPropertyId(const std::string& name) const;

  // A task object built from the registered tables: memory of the
  // registered instance size is handed to the internal OnConstruct, the
  // task-manager field is filled through the property table, then
  // OnInitDone runs. The caller closes it with host::CloseObject (which
  // runs OnPreClose first).
  HostError CreateTask(uint32_t interfaceId, uint32_t pluginId, HostObject** outTask);
  // Calls the task's external method at `position` (SetState is 3).
  HostError CallTaskMethod(HostObject* task, uint32_t position, uint32_t argument);

  // A plain host object (a service, a message target) under `parent`
  // (the task manager when null), with the given PROP_PLUGIN_ID. Closed
  // with host::CloseObject, or with its parent, or with the host.
  HostObject* NewObject(HostObject* parent, uint32_t pluginId);
  // Registers `callback` as handler on `receiver` (see routing above).
  HostError AddHandler(HostObject* receiver, uint32_t msgClass, HostObject* source,
                       uint32_t pluginIdFilter, MessageCallback callback);
  // Removes the handlers of `receiver` for `msgClass`.
  void RemoveHandlers(HostObject* receiver, uint32_t msgClass);

  // A service the task manager hands out by name (GetService). A null
  // service withdraws the name. Closing the service withdraws it too.
  void RegisterService(const std::string& name, HostObject* service);
  // GetService links to `service` not yet given back with ReleaseService.
  uint32_t ServiceLinks(HostObject* service) const;

  // A temporary IO object made by the host (a child of the root).
  HostObject* NewTempIo();
  // A shared/exclusive session lock object.
  HostObject* NewSessionLock();

  // Objects currently open (for leak checks in tests), the root and the
  // task manager included.
  size_t LiveObjectCount() const;
  // Blocks of the host heap (HeapRealloc) not yet freed.
  size_t LiveHeapBlockCount() const;
  // The bytes all temporary IO objects hold now, their peak and refusals.
  const TempSpace& TempSpaceUse() const;
  // True when the temporary IO `io` has moved its bytes to a file.
  bool IsSpilled(HostObject* io) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework
