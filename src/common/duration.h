// Durations in the short text form the rest of the system prints them in:
// "0s", "250ms", "1.5s", "4s", "1m5s", "2h0m0s".
#pragma once

#include <chrono>
#include <string>

namespace zorv {

std::string FormatDuration(std::chrono::nanoseconds d);

// Rounded to the nearest whole second, halves away from zero.
std::chrono::seconds RoundToSeconds(std::chrono::nanoseconds d);

}  // namespace zorv
