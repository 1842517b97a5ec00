// RFC 3339 time texts, as stored and as exchanged with the local assistant.
#pragma once

#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace zorv::store {

// "2026-12-17T05:25:34Z": UTC, whole seconds.
std::string FormatRFC3339UTC(SystemTime t);

// Date, "T", time with optional fractional seconds, then "Z" or a numeric
// offset; the calendar and clock fields are range-checked.
Result<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace zorv::store
