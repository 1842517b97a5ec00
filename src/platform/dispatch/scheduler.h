// When delayed work falls due. A queue's asyncAfter asks a Scheduler to
// call it back at a time on the scheduler's clock; the system scheduler
// waits on the steady clock, the virtual one lets a test move time itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"

namespace zorv::platform::dispatch {

using Duration = std::chrono::nanoseconds;

class Scheduler {
 public:
  using TaskId = std::uint64_t;

  virtual ~Scheduler() = default;
  virtual const Clock& clock() const = 0;
  // Calls fn once, when clock().SteadyNow() has reached due. fn runs on the
  // scheduler's own thread (the virtual scheduler: inside advance()), so it
  // must only hand work on, never block.
  virtual TaskId schedule(SteadyTime due, std::function<void()> fn) = 0;
  // True when the task had not fired; it then never will.
  virtual bool cancel(TaskId id) = 0;
};

// The process's scheduler: one thread waiting on the steady clock. It lives
// until the process ends.
Scheduler& systemScheduler();

// Time that moves only in advance(): tests drive minutes and hours of
// timers in microseconds.
class VirtualScheduler final : public Scheduler {
 public:
  explicit VirtualScheduler(SystemTime wallStart = std::chrono::system_clock::now()) : clock_(wallStart) {}

  const Clock& clock() const override { return clock_; }
  ManualClock& manualClock() { return clock_; }
  TaskId schedule(SteadyTime due, std::function<void()> fn) override;
  bool cancel(TaskId id) override;

  // Moves time forward by d. Every task falling due on the way fires in due
  // order (ties in the order they were scheduled) with the clock standing at
  // its due time; tasks that those schedule within the window fire too.
  void advance(Duration d);
  std::size_t pendingCount() const;
  std::optional<SteadyTime> nextDue() const;

 private:
  mutable std::mutex mu_;
  ManualClock clock_;
  TaskId next_ = 1;
  // (due, id) orders ties by scheduling order.
  std::map<std::pair<SteadyTime, TaskId>, std::function<void()>> tasks_;
};

}  // namespace zorv::platform::dispatch
