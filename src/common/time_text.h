// RFC 3339 time texts: as the database keeps them, as the local assistant
// exchanges them, and as log lines show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace zorv {

// "2026-12-17T05:25:34Z": UTC, whole seconds.
std::string FormatRFC3339UTC(SystemTime t);

// Local time: "2026-12-17T06:25:34+01:00", "Z" for UTC, with the fraction
// of the second (up to nine digits, no trailing zeros) when nanos is not
// zero.
std::string FormatRFC3339Local(std::int64_t unix_seconds, std::int64_t nanos = 0);

// Date, "T", time with optional fractional seconds, then "Z" or a numeric
// offset; the calendar and clock fields are range-checked.
Result<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace zorv
