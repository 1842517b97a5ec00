/*
 * Converts the configuration record to JSON bytes and back, through the nlohmann serializer at the
 * end. Writing goes from asData to to_json, then escapes slashes in the finished text; reading
 * goes from the parser to from_json, which accepts the date only if parseIso8601 does. Parsed
 * dates hold whole seconds, so a record whose createdAt has a fraction does not compare equal
 * after a round trip.
 */
#include "ferrule/extension_configuration.h"

#include <fmt/format.h>

#include "common/time_text.h"

namespace zorv::ferrule {
namespace {

// Reads exactly n decimal digits, with no sign or blanks allowed, and writes *out only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2 ? 1 : 0;
  // Division must round down for negative years. January of year 0 becomes year -1, which gives
  // era -1 and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // March 1 is day 0 and January 1 is day (153 * 10 + 2) / 5 = 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 gives 584388 and doe is 135080;
  // their sum, 719468, is subtracted to give day 0.
  return era * 146097 + doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table.
int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string iso8601String(SystemTime t) { return FormatRFC3339UTC(t); }

std::optional<SystemTime> parseIso8601(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The shortest form is 19 characters plus "Z". This check also makes the fixed separator
  // positions read below valid.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, &year) || s[4] != '-' || !digits(s, 5, 2, &month) || s[7] != '-' ||
      !digits(s, 8, 2, &day) || s[10] != 'T' || !digits(s, 11, 2, &hour) || s[13] != ':' ||
      !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  // The month is tested before daysInMonth uses it, so the order matters. A leap second written as
  // 60 is refused, as is hour 24.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::int64_t offset = 0;
  std::string_view zone = s.substr(19);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, &oh) || !digits(zone, 4, 2, &om) || oh > 23 || om > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 10:15:02+02:00
    // gives 7200 and becomes 08:15:02 UTC.
    offset = (zone[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  std::int64_t t = daysFromCivil(year, month, day) * 86400 +
                   hour * 3600 + minute * 60 + second - offset;
  // Only instants the clock can hold (1677 to 2262): further out the
  // conversion would overflow.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max()).count();
  if (t < -kLimit || t > kLimit) return std::nullopt;
  return SystemTime(std::chrono::seconds(t));
}

ExtensionConfiguration::ExtensionConfiguration(std::string path, std::string id, std::string version)
    : ExtensionConfiguration(std::move(path), std::move(id), std::move(version), Now()) {}

ExtensionConfiguration::ExtensionConfiguration(std::string path, std::string id, std::string version, SystemTime at)
    : dylibPath(std::move(path)), tokenID(std::move(id)), appVersion(std::move(version)), createdAt(at) {}

std::vector<std::uint8_t> ExtensionConfiguration::asData() const {
  nlohmann::json j = *this;
  std::string text = j.dump();
  // The platform's writer escapes every slash; outside strings JSON has
  // none, so this touches string contents only.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // JSON readers decode an escaped slash to a plain one, so from() gets the same strings back.
    if (c == '/') out += '\\';
    out += c;
  }
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

ExtensionConfiguration ExtensionConfiguration::from(std::span<const std::uint8_t> data) {
  return nlohmann::json::parse(data.begin(), data.end()).get<ExtensionConfiguration>();
}

}  // namespace zorv::ferrule

namespace nlohmann {

void adl_serializer<zorv::ferrule::ExtensionConfiguration>::to_json(json& j,
                                                                    const zorv::ferrule::ExtensionConfiguration& c) {
  j = json::object();
  j["dylibPath"] = c.dylibPath;
  j["tokenID"] = c.tokenID;
  j["appVersion"] = c.appVersion;
  j["createdAt"] = zorv::ferrule::iso8601String(c.createdAt);
}

// Returns the record by value because the type has no default constructor to fill in. Members
// beyond the four are ignored.
zorv::ferrule::ExtensionConfiguration adl_serializer<zorv::ferrule::ExtensionConfiguration>::from_json(const json& j) {
  if (!j.is_object()) {
    throw json::type_error::create(302, fmt::format("type must be object, but is {}", j.type_name()), &j);
  }
  // at() throws for a missing member, get<std::string>() for another type.
  auto createdText = j.at("createdAt").get<std::string>();
  auto createdAt = zorv::ferrule::parseIso8601(createdText);
  if (!createdAt) {
    throw json::other_error::create(501, "createdAt is not an ISO 8601 date: " + createdText, &j);
  }
  return zorv::ferrule::ExtensionConfiguration(j.at("dylibPath").get<std::string>(), j.at("tokenID").get<std::string>(),
                                               j.at("appVersion").get<std::string>(), *createdAt);
}

}  // namespace nlohmann
