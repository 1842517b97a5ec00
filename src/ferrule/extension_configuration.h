// The record the agent stores as its token configuration's data and the
// token extension reads back: one compact JSON object of four members.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"

namespace zorv::ferrule {

struct ExtensionConfiguration {
  std::string dylibPath;
  std::string tokenID;
  std::string appVersion;
  SystemTime createdAt;

  // createdAt is now.
  ExtensionConfiguration(std::string dylibPath, std::string tokenID, std::string appVersion);
  ExtensionConfiguration(std::string dylibPath, std::string tokenID, std::string appVersion, SystemTime createdAt);

  // UTF-8 JSON; throws the JSON writer's error (a text that is not UTF-8).
  std::vector<std::uint8_t> asData() const;
  // Throws the JSON reader's error: not a JSON object, a member missing or
  // of another type, a date in another form.
  static ExtensionConfiguration from(std::span<const std::uint8_t> data);

  bool operator==(const ExtensionConfiguration&) const = default;
};

// ISO 8601 internet date-time in UTC, whole seconds: 2025-03-04T08:15:02Z.
std::string iso8601String(SystemTime t);
// That form, or with a "+hh:mm"/"-hh:mm" offset in place of "Z"; never
// with fractions of a second.
std::optional<SystemTime> parseIso8601(std::string_view text);

}  // namespace zorv::ferrule

namespace nlohmann {
template <>
struct adl_serializer<zorv::ferrule::ExtensionConfiguration> {
  static void to_json(json& j, const zorv::ferrule::ExtensionConfiguration& c);
  static zorv::ferrule::ExtensionConfiguration from_json(const json& j);
};
}  // namespace nlohmann
