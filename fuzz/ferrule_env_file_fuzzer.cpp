// The bridge's env file: any bytes in, a map whose keys and values are
// trimmed, non-empty and free of line breaks out (or nothing).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ferrule/config.h"

namespace {

bool clean(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t') return false;
  for (char c : s) {
    if (c >= 0x0A && c <= 0x0D) return false;
  }
  return s.find("\xe2\x80\xa8") == std::string_view::npos && s.find("\xc2\x85") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zorv::ferrule::Config::parseEnvFile(text);
  if (!parsed) return 0;
  if (parsed->empty()) __builtin_trap();
  for (const auto& [key, value] : *parsed) {
    if (!clean(key) || !clean(value) || key.find('=') != std::string::npos || key.front() == '#') __builtin_trap();
  }
  return 0;
}
