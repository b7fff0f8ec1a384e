// A library with the plug-in's entry function and whatever metadata resource
// its build gives it (none, a short one, a wrong name, a broken digest), for
// the loader's refusals on Windows. The entry is never reached by those.

#include <cstdint>

extern "C" __declspec(dllexport) int32_t
    PluginEntry(void* /*root*/, uint32_t /*reason*/, uint32_t* result) {
  if (result != nullptr) *result = 0;
  return 1;
}
