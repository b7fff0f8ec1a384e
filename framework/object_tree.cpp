/*
 * Makes each object as one zeroed block: a prefix with the address of its node, the header with
 * the method tables, then the instance data. Callers hold a pointer to the header, and NodeOf
 * steps back over the prefix to reach the node. One mutex guards the live set and the parent and
 * child links, while properties have a mutex per node. BeginClose lets a single closer through,
 * Detach unlinks the node, and Free only releases memory, so a linked node must be detached before
 * it.
 */
#include "framework/object_tree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace framework {
namespace {

// The prefix holds the node's address and keeps the header and the instance
// data aligned as operator new aligns.
constexpr size_t kPrefix = alignof(std::max_align_t) > sizeof(void*) ? alignof(std::max_align_t)
                                                                     : sizeof(void*);

}  // namespace

uint32_t ObjectNode::Property(uint32_t propertyId) {
  std::lock_guard<std::mutex> guard(propertyMutex_);
  auto it = properties_.find(propertyId);
  // A property that was never set reads as 0, the same as one set to 0.
  return it == properties_.end() ? 0 : it->second;
}

HostError ObjectNode::SetProperty(uint32_t propertyId, uint32_t value) {
  try {
    std::lock_guard<std::mutex> guard(propertyMutex_);
    properties_[propertyId] = value;
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

// Reads memory in front of the object without any check, so the pointer must come from NewNode and
// not be freed yet.
ObjectNode* NodeOf(const HostObject* object) {
  return *reinterpret_cast<ObjectNode* const*>(reinterpret_cast<const unsigned char*>(object) -
                                               kPrefix);
}

ObjectTree::ObjectTree(Host::Impl* owner) : owner_(owner) {}

ObjectNode* ObjectTree::NewNode(ObjectKind kind, ObjectNode* parent, uint32_t pluginId,
                                size_t instanceSize, const void* methods,
                                const HostSystemInterface* system) {
  const size_t bytes = kPrefix + sizeof(HostObjectHeader) + instanceSize;
  auto* block = static_cast<unsigned char*>(::operator new(bytes, std::nothrow));
  if (block == nullptr) {
    return nullptr;
  }
  std::memset(block, 0, bytes);
  auto* node = new (std::nothrow) ObjectNode();  // owned by the tree until Free
  if (node == nullptr) {
    ::operator delete(block);
    return nullptr;
  }
  node->impl = owner_;
  node->kind = kind;
  node->block = block;
  node->object = reinterpret_cast<HostObject*>(block + kPrefix);
  *reinterpret_cast<ObjectNode**>(block) = node;
  auto* header = reinterpret_cast<HostObjectHeader*>(node->object);
  header->methods = methods;
  header->system = system;
  // Set before the node is entered in the live set, so an object found there already has its
  // plug-in id. Nothing is linked yet, and Free alone undoes the work.
  if (HostFailed(node->SetProperty(PROP_PLUGIN_ID, pluginId))) {
    Free(node);
    return nullptr;
  }
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    live_.insert(node->object);
    if (parent != nullptr) {
      node->parent = parent;
      parent->children.push_back(node);
    }
  } catch (...) {
    // Unwinding has released the first guard, so locking again is possible. The parent's list
    // needs no repair, because adding to it is the last step that can fail.
    std::lock_guard<std::mutex> guard(mutex_);
    live_.erase(node->object);
    Free(node);
    return nullptr;
  }
  return node;
}

void ObjectTree::Free(ObjectNode* node) {
  ::operator delete(node->block);
  delete node;
}

bool ObjectTree::IsLive(const HostObject* object) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Looks the address up without reading through it, so the pointer may be one that NodeOf could
  // not take.
  return live_.count(object) != 0;
}

size_t ObjectTree::LiveCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_.size();
}

std::vector<ObjectNode*> ObjectTree::Children(const ObjectNode* node) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return node->children;
}

void ObjectTree::Lineage(const HostObject* object, std::vector<HostObject*>* out) const {
  out->clear();
  std::lock_guard<std::mutex> guard(mutex_);
  for (ObjectNode* node = NodeOf(object); node != nullptr; node = node->parent) {
    out->push_back(node->object);
  }
}

std::vector<const HostObject*> ObjectTree::OpenTasksOf(
    const InterfaceRegistration* registration) const {
  std::vector<const HostObject*> tasks;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const HostObject* object : live_) {
    ObjectNode* node = NodeOf(object);
    if (node->kind == ObjectKind::kTask && node->registration.get() == registration &&
        !node->closing) {
      tasks.push_back(object);
    }
  }
  return tasks;
}

bool ObjectTree::BeginClose(ObjectNode* node, std::vector<ObjectNode*>* children) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The test and the mark share one lock, so of two threads closing the same node one gets true
  // and the other leaves its children list untouched.
  if (node->closing) {
    return false;
  }
  node->closing = true;
  *children = node->children;
  return true;
}

std::vector<ObjectNode*> ObjectTree::Detach(ObjectNode* node) {
  std::lock_guard<std::mutex> guard(mutex_);
  live_.erase(node->object);
  std::vector<ObjectNode*> orphans = std::move(node->children);
  node->children.clear();
  if (node->parent != nullptr) {
    auto& siblings = node->parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
  }
  for (ObjectNode* child : orphans) {
    // Ends the child's lineage at itself, so that a later walk up the parents does not reach a
    // freed node.
    child->parent = nullptr;
  }
  return orphans;
}

}  // namespace framework
