// The library's exports: its entry function and, where the platform has no
// resources, its metadata block.

#include <cstdint>

#include "host/host_object.h"
#include "plugin/entry.h"
#include "plugin/plugin_export.h"

#if defined(_WIN32)
#include <windows.h>
#endif

extern "C" {

PLUGIN_EXPORT int32_t PluginEntry(HostObject* root, uint32_t reason, uint32_t* result) {
  return pop3::Entry(root, reason, result);
}

#if !defined(_WIN32)
// Generated at build time with its digest (plugin_metadata.cpp in the build
// folder); on Windows the same bytes are the library's metadata resource.
PLUGIN_EXPORT extern const unsigned char PluginMetadata[118];
#endif

}  // extern "C"

#if defined(_WIN32)
// The operating system's own notifications (process and thread attach and
// detach, reasons 0 to 3) go to the entry, which answers them with 1 and
// leaves the root alone. The module handle and the reserved pointer are no
// host objects, so neither is passed on. Not exported: the loader finds it
// as the DLL's entry point.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
  static_assert(DLL_PROCESS_DETACH == 0 && DLL_PROCESS_ATTACH == 1 && DLL_THREAD_ATTACH == 2 &&
                DLL_THREAD_DETACH == 3);
  if (reason > DLL_THREAD_DETACH) return TRUE;
  return PluginEntry(nullptr, reason, nullptr) != 0 ? TRUE : FALSE;
}
#endif
