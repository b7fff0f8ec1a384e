// The library's exports: its entry function and, where the platform has no
// resources, its metadata block.

#include <cstdint>

#include "host/host_object.h"
#include "plugin/entry.h"
#include "plugin/plugin_export.h"

extern "C" {

PLUGIN_EXPORT int32_t PluginEntry(HostObject* root, uint32_t reason, uint32_t* result) {
  return plugin::Entry(root, reason, result);
}

#if !defined(_WIN32)
// Generated at build time with its digest (plugin_metadata.cpp in the build
// folder); on Windows the same bytes are the library's metadata resource.
PLUGIN_EXPORT extern const unsigned char PluginMetadata[118];
#endif

}  // extern "C"
