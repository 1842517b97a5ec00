// The module's clock. Code reads time only through Now() so that tests can
// move time without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zorv {

using SystemTime = std::chrono::system_clock::time_point;

SystemTime Now();

// RFC 3339 in local time: "2026-12-17T06:25:34+01:00", "Z" for UTC, with
// the fraction of the second (up to nine digits, no trailing zeros) when
// nanos is not zero.
std::string FormatRFC3339Local(std::int64_t unix_seconds, std::int64_t nanos = 0);

// Replaces the clock for the calling process; an empty function restores
// the system clock.
void SetClockForTesting(std::function<SystemTime()> clock);

}  // namespace zorv
