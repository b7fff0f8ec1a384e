#include "framework/log_text.h"

#include <cstdio>

namespace framework {

std::string DescribeDuration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string DescribeBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  }
  int unit = -1;
  uint64_t whole = bytes;
  uint64_t scale = 1;
  while (whole >= 1024 && unit < 3) {
    whole /= 1024;
    scale *= 1024;
    ++unit;
  }
  if (bytes % scale == 0) {
    return std::to_string(whole) + " " + kUnits[unit];
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s",
                static_cast<double>(bytes) / static_cast<double>(scale), kUnits[unit]);
  return text;
}

std::string SettingSuffix(const std::string& setting) {
  return setting.empty() ? std::string() : " (" + setting + ")";
}

}  // namespace framework
