// What was registered with the host: the plug-in's interfaces and custom
// properties, and the services the task manager hands out by name with the
// links taken to them.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/host.h"
#include "host/host_object.h"

namespace framework {

class Registrations {
 public:
  Registrations() = default;
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;

  // Interfaces, by (interface id, plug-in id). Registering a key again
  // replaces the registration; tasks made from the old one keep it.
  HostError AddInterface(std::shared_ptr<const InterfaceRegistration> registration);
  std::shared_ptr<const InterfaceRegistration> FindInterface(uint32_t interfaceId,
                                                             uint32_t pluginId) const;
  // Forgets the registration and gives it (null when there was none).
  std::shared_ptr<const InterfaceRegistration> TakeInterface(uint32_t interfaceId,
                                                             uint32_t pluginId);
  std::vector<std::pair<uint32_t, uint32_t>> Interfaces() const;

  // The id of custom property `name`: the one it was given before, or a new
  // one keeping the type word's high bits. ERR_NO_MEMORY when memory is short.
  HostError AddCustomProperty(const char* name, uint32_t typeWord, uint32_t* outId);
  std::vector<CustomProperty> CustomProperties() const;
  // 0 when no such property was registered.
  uint32_t CustomPropertyId(const std::string& name) const;

  // Services by name; a null service withdraws the name.
  void SetService(const std::string& name, HostObject* service);
  // Null when no service has that name.
  HostObject* FindService(const std::string& name) const;
  // One more link (GetService) to `service`; ERR_NO_MEMORY when memory is short.
  HostError LinkService(const HostObject* service);
  // Gives a link back; ERR_NOT_FOUND when `service` has none.
  HostError UnlinkService(const HostObject* service);
  uint32_t ServiceLinks(const HostObject* service) const;
  // Withdraws the names of `object` and forgets its links (when it closes).
  void ForgetObject(const HostObject* object);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const InterfaceRegistration>> interfaces_;
  std::vector<CustomProperty> customProperties_;
  std::map<std::string, HostObject*> services_;
  std::unordered_map<const HostObject*, uint32_t> serviceLinks_;
};

}  // namespace framework
