#include "fuzz/plugin_host.h"

#include <cstdint>
#include <utility>

#include "fuzz/fuzz_check.h"
#include "host/host_types.h"
#include "plugin/entry.h"

using namespace pop3;  // the plug-in under test

namespace fuzz {

PluginHost::PluginHost(framework::HostOptions options) : host_(std::move(options)) {
  // Trace lines are not kept: a long run would gather every per-chunk line
  // in memory.
  host_.Trace().SetKeepLines(false);
  uint32_t registered = 0;
  FUZZ_CHECK(pop3::Entry(host_.Root(), ENTRY_REASON_REGISTER, &registered) == 1,
             "the plug-in did not register");
  task_ = host_.NewObject(nullptr, PID_POP3_PROTOCOLLER);
  FUZZ_CHECK(task_ != nullptr, "no task object");
  // Counted after registration and task creation, so what these keep alive is not reported as left
  // over.
  baseObjects_ = host_.LiveObjectCount();
  baseHeapBlocks_ = host_.LiveHeapBlockCount();
}

PluginHost::~PluginHost() {
  // The task is closed first, while the plug-in is still registered; host_, a member, outlives
  // both steps.
  host::CloseObject(task_);
  uint32_t ignored = 0;
  pop3::Entry(host_.Root(), ENTRY_REASON_UNREGISTER, &ignored);
}

void PluginHost::CheckNothingLeft() const {
  const size_t objects = host_.LiveObjectCount();
  const size_t blocks = host_.LiveHeapBlockCount();
  FUZZ_CHECK(objects == baseObjects_, "%zu host objects open, %zu before", objects, baseObjects_);
  FUZZ_CHECK(blocks == baseHeapBlocks_, "%zu host heap blocks, %zu before", blocks,
             baseHeapBlocks_);
}

PluginHost& SharedHost() {
  // Temporary IO spills past a threshold low enough that large messages
  // take the file path (set by POP3_FUZZ_SPILL_THRESHOLD in the build).
  static PluginHost host(framework::HostOptions{POP3_FUZZ_SPILL_THRESHOLD, {}});
  return host;
}

}  // namespace fuzz
