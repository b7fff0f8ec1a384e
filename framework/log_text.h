// How log lines, refusals and --help write the quantities a limit is made
// of, and name the setting behind it: one wording wherever a limit is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace framework {

// "60 s", "1500 ms": whole seconds where the time is one.
std::string DescribeDuration(std::chrono::milliseconds duration);

// "256 MiB", "1.5 GiB", "512 KiB", "100 bytes".
std::string DescribeBytes(uint64_t bytes);

// " (--max-message-size)" after a reason, or nothing where no setting is
// named (a caller that is not the program, such as a test harness).
std::string SettingSuffix(const std::string& setting);

}  // namespace framework
