// Receives the plug-in's trace lines, formats them and keeps or prints them.
//
// The formatter understands the printf directives the plug-in uses (%d, %u,
// %x, %08x, %s, %c, %p, %%, with flags, width and precision) and %terr, which
// prints a host error code as its name and hex value, e.g.
// "ERR_NO_MEMORY (0x80000041)".
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_object.h"

namespace framework {

struct TraceLine {
  HostObject* object = nullptr;
  uint32_t level = 0;
  std::string text;
};

class TraceSink {
 public:
  // Lines with a level above `maxLevel` are dropped. Default: everything.
  void SetMaxLevel(uint32_t maxLevel);
  // Called for every line kept, in the tracing thread. Empty: none.
  void SetWriter(std::function<void(const TraceLine&)> writer);
  // Keep lines in memory for Lines() (on by default).
  void SetKeepLines(bool keep);

  std::vector<TraceLine> Lines() const;
  void ClearLines();

  // The host's trace function behaves like this.
  HostError Write(HostObject* object, uint32_t level, const char* format, va_list args);

  // Formats like the trace function (exposed for tests).
  static std::string Format(const char* format, va_list args);
  static std::string ErrorName(HostError code);

 private:
  mutable std::mutex mutex_;
  uint32_t maxLevel_ = 0xffffffffu;
  bool keep_ = true;
  std::function<void(const TraceLine&)> writer_;
  std::vector<TraceLine> lines_;
};

}  // namespace framework
