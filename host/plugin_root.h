// The root object the host handed to the plug-in at registration.
#pragma once

#include "host/host_object.h"

namespace host {

// The root given with reason 100; null before that and after reason 101.
// Host strings take their storage from its heap.
HostObject* PluginRoot();
void SetPluginRoot(HostObject* root);

}  // namespace host
