#include "host/plugin_root.h"

#include <atomic>

namespace host {
namespace {

// Written by the plug-in entry (reasons 100 and 101), read from any thread.
std::atomic<HostObject*> g_root{nullptr};

}  // namespace

HostObject* PluginRoot() { return g_root.load(std::memory_order_acquire); }

void SetPluginRoot(HostObject* root) { g_root.store(root, std::memory_order_release); }

}  // namespace host
