#include "host/trace.h"

#include <atomic>
#include <cstdarg>

#include "host/plugin_root.h"

namespace {

// Resolved on first use and kept for the life of the library. Concurrent
// first calls resolve the same function, so a plain store is enough.
std::atomic<HostTraceFunction> g_traceFunction{nullptr};

}  // namespace

namespace host {

HostError Trace(HostObject* object, uint32_t level, const char* format, ...) {
  HostObject* const root = host::PluginRoot();
  if (root == nullptr) {
    return ERR_UNEXPECTED;
  }
  HostTraceFunction function = g_traceFunction.load(std::memory_order_acquire);
  if (function == nullptr) {
    HostFunction resolved = nullptr;
    host::ResolveExport(root, &resolved, EXPORT_TRACE);
    if (resolved == nullptr) {
      return ERR_UNEXPECTED;
    }
    function = reinterpret_cast<HostTraceFunction>(resolved);
    g_traceFunction.store(function, std::memory_order_release);
  }
  va_list args;
  va_start(args, format);
  const HostError result = function(object, level, format, args);
  va_end(args);
  return result;
}

}  // namespace host
