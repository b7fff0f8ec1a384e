/*
 * Turns the entry reason into a change of the shared plug-in root, set before Registration runs
 * and cleared at unregistering, and reduces Registration's code to 1 or 0.
 */
#include "plugin/entry.h"

#include "host/plugin_root.h"
#include "host/trace.h"
#include "plugin/registration.h"

namespace pop3 {
namespace {}  // namespace

int32_t Entry(HostObject* root, uint32_t reason, uint32_t* result) {
  switch (reason) {
    case ENTRY_REASON_REGISTER: {
      host::SetPluginRoot(root);
      if (result != nullptr) {
        *result = 0;
      }
      const HostError code = Registration(root);
      if (result != nullptr) {
        *result = static_cast<uint32_t>(code);
      }
      if (HostFailed(code)) {
        host::Trace(root, host::kTraceError, "cannot register \"Task\" interface");
        return 0;
      }
      return 1;
    }
    case ENTRY_REASON_UNREGISTER:
      // Nothing is unregistered; the trace function stays resolved.
      host::SetPluginRoot(nullptr);
      return 1;
    // DllMain's reasons 0 to 3 end here with a null root; answering 0 to process attach would make
    // Windows refuse to load the DLL.
    default:
      return 1;
  }
}

}  // namespace pop3
