// The module's clock. Code reads time only through Now() so that tests can
// move time without sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace zorv {

using SystemTime = std::chrono::system_clock::time_point;

SystemTime Now();

// Replaces the clock for the calling process; an empty function restores
// the system clock.
void SetClockForTesting(std::function<SystemTime()> clock);

}  // namespace zorv
