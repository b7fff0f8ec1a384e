// Host::Impl: one host, made of its parts. The ABI tables (host_exports)
// reach the parts through the Impl an object's node names.
//
//   ObjectTree      objects, kinds, properties, links, liveness
//   MessageRouter   handlers and message delivery
//   Registrations   interfaces, custom properties, services
//   HeapRegistry    the host heap (one for the process, blocks by host)
//   TempSpace       bytes held by the temporary IO objects
//
// The Impl orders what spans parts: making a task, closing an object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/fault_injector.h"
#include "framework/host.h"
#include "framework/message_router.h"
#include "framework/object_tree.h"
#include "framework/registrations.h"
#include "framework/temp_space.h"
#include "framework/trace_sink.h"
#include "host/host_object.h"

namespace framework {

// Positions in a registered interface's internal method table.
inline constexpr size_t kOnConstruct = 1;
inline constexpr size_t kOnInitDone = 3;
inline constexpr size_t kOnPreClose = 5;
inline constexpr size_t kMsgReceive = 10;

class Host::Impl {
 public:
  // Makes the root and the task manager (aborts when even they cannot be
  // had) and joins the hosts the trace export reaches.
  Impl(HostOptions options, TempSpaceLimits limits);
  // Closes every object (the task manager's children last), then frees the
  // heap blocks nobody gave back.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // A plain object (a service, a message target) under `parent`.
  ObjectNode* NewPlainNode(ObjectNode* parent, uint32_t pluginId);
  // A temporary IO object under `parent`; null when memory is short.
  HostObject* NewIoUnder(ObjectNode* parent);
  // A session lock under the root; null when memory is short.
  HostObject* NewLock();
  // A task made from the registration of (interfaceId, pluginId) under
  // `parent`, built as Host::CreateTask describes. REQUIRES: out not null.
  HostError CreateTaskUnder(ObjectNode* parent, uint32_t interfaceId, uint32_t pluginId,
                            HostObject** out);
  // Closes the node's children, runs a task's pre-close call, drops the
  // handlers it registered or that name it as source and its service names,
  // then frees it. A close of a node already closing does nothing.
  void CloseNode(ObjectNode* node);
  // Closes the tasks made from the registration, then forgets it.
  void ForgetInterface(uint32_t interfaceId, uint32_t pluginId);

  // Delivers a message sent on `sender` (see MessageRouter).
  HostError Send(HostObject* sender, uint32_t msgClass, uint32_t msgId, HostObject* context,
                 void* buffer, int32_t size);
  // GetService: the live service of that name, with one more link.
  HostError LinkService(const char* name, HostObject** outService);

  const HostOptions options_;
  // Shared by every temporary IO object; outlives them (they close with
  // the host at the latest, before this member goes).
  TempSpace tempSpace_;
  FaultInjector faults_;
  TraceSink trace_;
  Registrations registrations_;
  // Handlers name objects of the tree: the router is emptied of an object's
  // handlers before the tree frees it.
  MessageRouter router_;
  ObjectTree tree_;
  ObjectNode* root_ = nullptr;
  ObjectNode* taskManager_ = nullptr;
};

}  // namespace framework
