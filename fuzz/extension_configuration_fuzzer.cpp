// The token-configuration record as the extension reads it: any bytes in,
// a record or a JSON error out; a record serialises and reads back equal.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ferrule/extension_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zorv::ferrule::ExtensionConfiguration;
  std::optional<ExtensionConfiguration> record;
  try {
    record = ExtensionConfiguration::from(std::span<const std::uint8_t>(data, size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  // What was read writes and reads back unchanged; a failure here escapes.
  if (!(ExtensionConfiguration::from(record->asData()) == *record)) __builtin_trap();
  return 0;
}
