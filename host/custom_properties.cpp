/*
 * Keeps each property's id in a zero-initialised atomic array indexed by enum value, so
 * kCustomProperties needs as many entries as the enum.
 */
#include "host/custom_properties.h"

#include <atomic>

namespace host {
namespace {

std::atomic<uint32_t> g_ids[std::size(kCustomProperties)];

}  // namespace

uint32_t CustomPropertyId(CustomProperty property) {
  return g_ids[static_cast<size_t>(property)].load(std::memory_order_acquire);
}

void SetCustomPropertyId(CustomProperty property, uint32_t id) {
  g_ids[static_cast<size_t>(property)].store(id, std::memory_order_release);
}

}  // namespace host
