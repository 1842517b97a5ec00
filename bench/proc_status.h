// What the benchmark programs read of their own process.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

// The number of one line of /proc/self/status: kilobytes for "VmRSS" and
// "VmHWM", a count for "Threads"; -1 when the line is missing.
inline long StatusKb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace bench
