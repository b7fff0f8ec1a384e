/*
 * Keeps the host's lookup tables behind one mutex: interfaces by id pair, custom properties by
 * name, services by name and link counts by object. Interface registrations are shared, so a
 * caller may go on using one after it is withdrawn. Services are plain pointers that the tables do
 * not own, which is why ForgetObject has to run before a service's memory is freed.
 */
#include "framework/registrations.h"

#include <iterator>

namespace framework {

HostError Registrations::AddInterface(std::shared_ptr<const InterfaceRegistration> registration) {
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    // The key is read out before the move below empties `registration`, which must not be null.
    const auto key = std::make_pair(registration->interfaceId, registration->pluginId);
    interfaces_[key] = std::move(registration);
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

std::shared_ptr<const InterfaceRegistration> Registrations::FindInterface(uint32_t interfaceId,
                                                                          uint32_t pluginId) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = interfaces_.find({interfaceId, pluginId});
  return it == interfaces_.end() ? nullptr : it->second;
}

std::shared_ptr<const InterfaceRegistration> Registrations::TakeInterface(uint32_t interfaceId,
                                                                          uint32_t pluginId) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = interfaces_.find({interfaceId, pluginId});
  if (it == interfaces_.end()) {
    return nullptr;
  }
  // The map's reference moves to the caller, so if it is the last one, the registration is
  // destroyed after the mutex is released.
  std::shared_ptr<const InterfaceRegistration> registration = std::move(it->second);
  interfaces_.erase(it);
  return registration;
}

// A copy in ascending order of interface id, then plug-in id; it may be out of date as soon as the
// mutex is released.
std::vector<std::pair<uint32_t, uint32_t>> Registrations::Interfaces() const {
  std::vector<std::pair<uint32_t, uint32_t>> keys;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [key, registration] : interfaces_) {
    keys.push_back(key);
  }
  return keys;
}

HostError Registrations::AddCustomProperty(const char* name, uint32_t typeWord, uint32_t* outId) {
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const CustomProperty& property : customProperties_) {
      // A known name gets its first id back even if the type word differs this time.
      if (property.name == name) {
        *outId = property.id;
        return ERR_OK;
      }
    }
    // Ids keep the type word's high bits; the low bits number the names.
    const uint32_t index = static_cast<uint32_t>(customProperties_.size());
    // Type word 0x12345678 with two names already stored gives 0x12300000 | 0x00080000 | 0x1002 =
    // 0x12381002. Entries are not removed, so the count does not hand out the same index twice.
    const uint32_t id = (typeWord & 0xfff00000u) | 0x00080000u | (0x1000u + index);
    customProperties_.push_back(CustomProperty{id, name, typeWord});
    *outId = id;
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

std::vector<CustomProperty> Registrations::CustomProperties() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return customProperties_;
}

uint32_t Registrations::CustomPropertyId(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const CustomProperty& property : customProperties_) {
    if (property.name == name) {
      return property.id;
    }
  }
  return 0;
}

void Registrations::SetService(const std::string& name, HostObject* service) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (service == nullptr) {
    services_.erase(name);
  } else {
    services_[name] = service;
  }
}

HostObject* Registrations::FindService(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

HostError Registrations::LinkService(const HostObject* service) {
  try {
    std::lock_guard<std::mutex> guard(mutex_);
    // A missing entry starts at 0, so the first link makes it 1. The object need not be registered
    // under a name.
    ++serviceLinks_[service];
  } catch (...) {
    return ERR_NO_MEMORY;
  }
  return ERR_OK;
}

HostError Registrations::UnlinkService(const HostObject* service) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = serviceLinks_.find(service);
  if (it == serviceLinks_.end() || it->second == 0) {
    return ERR_NOT_FOUND;
  }
  // Dropping the entry at 0 keeps the table to objects with links: after two links, two unlinks
  // succeed and a third gets ERR_NOT_FOUND.
  if (--it->second == 0) {
    serviceLinks_.erase(it);
  }
  return ERR_OK;
}

uint32_t Registrations::ServiceLinks(const HostObject* service) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = serviceLinks_.find(service);
  return it == serviceLinks_.end() ? 0 : it->second;
}

void Registrations::ForgetObject(const HostObject* object) {
  std::lock_guard<std::mutex> guard(mutex_);
  // One object may be registered under several names, so the loop goes on after a match; erase
  // gives the iterator to continue from.
  for (auto it = services_.begin(); it != services_.end();) {
    it = it->second == object ? services_.erase(it) : std::next(it);
  }
  serviceLinks_.erase(object);
}

}  // namespace framework
