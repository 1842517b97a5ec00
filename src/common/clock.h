// The module's clock. Code reads time only through Now() so that tests can
// move time without sleeping.
//
// Code that also measures intervals or waits for deadlines takes a Clock,
// so that a test can hand it a ManualClock and run hours in milliseconds.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace zorv {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

SystemTime Now();

// Replaces the clock for the calling process; an empty function restores
// the system clock.
void SetClockForTesting(std::function<SystemTime()> clock);

// Wall time (dates, file names) and steady time (intervals, deadlines) from
// one source.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime WallNow() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
};

// Now() and the steady clock of the process.
const Clock& ProcessClock();

// Time that moves only when told to: both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime wall = std::chrono::system_clock::now())
      : wall_(wall), steady_(SteadyTime{} + std::chrono::hours(24)) {}

  SystemTime WallNow() const override {
    std::lock_guard l(mu_);
    return wall_;
  }
  SteadyTime SteadyNow() const override {
    std::lock_guard l(mu_);
    return steady_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    wall_ += std::chrono::duration_cast<SystemTime::duration>(d);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  }
  // Moves the wall time only, as a clock adjustment would.
  void SetWall(SystemTime wall) {
    std::lock_guard l(mu_);
    wall_ = wall;
  }

 private:
  mutable std::mutex mu_;
  SystemTime wall_;
  SteadyTime steady_;
};

}  // namespace zorv
