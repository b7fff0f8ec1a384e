// The host every fuzz target runs against: the host library with the
// plug-in's registration in force (its root is the plug-in root, so host
// strings and custom properties work) and a task object to create IO
// objects on, as the protocol handler task would.
#pragma once

#include <cstddef>

#include "framework/host.h"
#include "host/host_object.h"

namespace fuzz {

class PluginHost {
 public:
  explicit PluginHost(framework::HostOptions options = {});
  // Closes the task and unregisters the plug-in.
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  framework::Host& Host() { return host_; }
  HostObject* Task() const { return task_; }

  // Checks that nothing made since the last call (or since construction) is
  // still open or allocated: host objects and host heap blocks.
  void CheckNothingLeft() const;

 private:
  framework::Host host_;
  HostObject* task_ = nullptr;  // owned, closed by the destructor
  size_t baseObjects_ = 0;
  size_t baseHeapBlocks_ = 0;
};

// One host for the whole fuzzing process, made on first use and kept to the
// end (libFuzzer runs every input in the same process). Its temporary IO
// spills to a file past POP3_FUZZ_SPILL_THRESHOLD bytes.
PluginHost& SharedHost();

}  // namespace fuzz
