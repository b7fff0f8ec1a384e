// The host's objects: their memory, their kind and properties, the parent and
// child links, and which of them are live.
//
// An object's memory is [prefix][header words][instance data]: the handle the
// plug-in holds points at the header (see host/host_object.h), the prefix
// names the node that describes the object. Every object but the root has a
// parent until it closes; closing is ordered by the host (children first),
// the tree keeps the links and the liveness that closing reads and changes.
//
// Thread safety: the tree's links and liveness are under one mutex; a node's
// properties under its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/host.h"
#include "framework/shared_lock.h"
#include "framework/temp_stream.h"
#include "host/host_object.h"

namespace framework {

enum class ObjectKind { kRoot, kTaskManager, kTask, kIo, kLock, kPlain };

// One host object. Made and freed by ObjectTree; the fields below `object`
// are filled by whoever makes the object (the host) before it is handed out.
struct ObjectNode {
  ObjectNode() = default;
  ObjectNode(const ObjectNode&) = delete;
  ObjectNode& operator=(const ObjectNode&) = delete;

  // 0 when the property was never set.
  uint32_t Property(uint32_t propertyId);
  // ERR_NO_MEMORY when memory is short.
  HostError SetProperty(uint32_t propertyId, uint32_t value);
  uint32_t PluginId() { return Property(PROP_PLUGIN_ID); }

  Host::Impl* impl = nullptr;  // the host the object belongs to
  ObjectKind kind = ObjectKind::kPlain;
  unsigned char* block = nullptr;     // owned: the object's memory
  HostObject* object = nullptr;       // the handle, inside `block`
  ObjectNode* parent = nullptr;       // under the tree mutex
  std::vector<ObjectNode*> children;  // under the tree mutex
  bool closing = false;               // under the tree mutex

  std::shared_ptr<const InterfaceRegistration> registration;  // tasks
  std::unique_ptr<TempStream> stream;                         // IO
  std::unique_ptr<SharedExclusiveLock> lock;                  // session locks

 private:
  std::mutex propertyMutex_;
  std::unordered_map<uint32_t, uint32_t> properties_;
};

// The node of a handle the tree made.
// REQUIRES: `object` is a live handle made by an ObjectTree.
ObjectNode* NodeOf(const HostObject* object);

class ObjectTree {
 public:
  // Nodes name `owner` as their host; it must outlive the tree. Every node
  // is freed (with Free) before the tree goes.
  explicit ObjectTree(Host::Impl* owner);
  ObjectTree(const ObjectTree&) = delete;
  ObjectTree& operator=(const ObjectTree&) = delete;

  // A live object of `kind` under `parent` (none when null) with
  // `instanceSize` zeroed bytes after its header, whose header words are
  // `methods` and `system`, and whose PROP_PLUGIN_ID is `pluginId`. Null
  // when memory is short.
  ObjectNode* NewNode(ObjectKind kind, ObjectNode* parent, uint32_t pluginId, size_t instanceSize,
                      const void* methods, const HostSystemInterface* system);
  // Frees a node taken out of the tree with Detach (or never live).
  static void Free(ObjectNode* node);

  bool IsLive(const HostObject* object) const;
  size_t LiveCount() const;
  // The node's children now.
  std::vector<ObjectNode*> Children(const ObjectNode* node) const;
  // The object and its ancestors, nearest first, into *out (cleared first).
  // May throw std::bad_alloc.
  void Lineage(const HostObject* object, std::vector<HostObject*>* out) const;
  // Live tasks made from `registration` that are not closing.
  std::vector<const HostObject*> OpenTasksOf(const InterfaceRegistration* registration) const;

  // Marks `node` closing and gives its children in *children; false when it
  // was closing already (then nothing is to be done).
  bool BeginClose(ObjectNode* node, std::vector<ObjectNode*>* children);
  // Takes a closing node out of the tree: no longer live, unlinked from its
  // parent. Gives the children still linked to it (added while it closed),
  // now without a parent.
  std::vector<ObjectNode*> Detach(ObjectNode* node);

 private:
  Host::Impl* const owner_;
  mutable std::mutex mutex_;
  std::unordered_set<const HostObject*> live_;
};

}  // namespace framework
