/*
 * Runs callbacks at their due times, either in real time on a detached thread or in simulated time
 * inside advance(). Both schedulers key their tasks by (due, id), so the first map entry is the
 * next to fire. A task leaves the map before its function is called, and the call is made without
 * the lock, so a callback may itself schedule or cancel.
 */
#include "platform/dispatch/scheduler.h"

#include <condition_variable>
#include <thread>

namespace zorv::platform::dispatch {
namespace {

class SystemScheduler final : public Scheduler {
 public:
  SystemScheduler() : thread_([this] { run(); }) { thread_.detach(); }

  const Clock& clock() const override { return ProcessClock(); }

  TaskId schedule(SteadyTime due, std::function<void()> fn) override {
    std::lock_guard l(mu_);
    TaskId id = next_++;
    bool earliest = tasks_.empty() || std::pair(due, id) < tasks_.begin()->first;
    tasks_.emplace(std::pair(due, id), std::move(fn));
    // The thread already sleeps until the old first entry, so it is woken just for an earlier one.
    // At equal due times the new id is larger and no wake is sent.
    if (earliest) cv_.notify_one();
    return id;
  }

  bool cancel(TaskId id) override {
    std::lock_guard l(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->first.second == id) {
        tasks_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  [[noreturn]] void run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (tasks_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto due = tasks_.begin()->first.first;
      if (std::chrono::steady_clock::now() < due) {
        // The wait ends at due, on a notify, or spuriously; looping back reads the first entry
        // afresh, as it may have been cancelled or overtaken.
        cv_.wait_until(l, due);
        continue;
      }
      auto fn = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      l.unlock();
      fn();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  TaskId next_ = 1;
  std::map<std::pair<SteadyTime, TaskId>, std::function<void()>> tasks_;
  // Declared last, so the lock, condition and map are built before the thread starts using them.
  std::thread thread_;
};

}  // namespace

Scheduler& systemScheduler() {
  // Never destroyed: queues may still schedule while the process exits.
  static auto* scheduler = new SystemScheduler();
  return *scheduler;
}

Scheduler::TaskId VirtualScheduler::schedule(SteadyTime due, std::function<void()> fn) {
  std::lock_guard l(mu_);
  TaskId id = next_++;
  tasks_.emplace(std::pair(due, id), std::move(fn));
  return id;
}

bool VirtualScheduler::cancel(TaskId id) {
  std::lock_guard l(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->first.second == id) {
      tasks_.erase(it);
      return true;
    }
  }
  return false;
}

void VirtualScheduler::advance(Duration d) {
  const SteadyTime end = clock_.SteadyNow() + std::chrono::duration_cast<SteadyTime::duration>(d);
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      if (tasks_.empty() || tasks_.begin()->first.first > end) break;
      auto due = tasks_.begin()->first.first;
      fn = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      auto now = clock_.SteadyNow();
      // An overdue task leaves the clock where it is. Starting at 0, advance(10) with tasks at 3
      // and 12 runs the first at 3; if that schedules one for 7, it runs at 7. The task at 12
      // stays and the clock ends at 10.
      if (due > now) clock_.Advance(due - now);
    }
    fn();
  }
  auto now = clock_.SteadyNow();
  if (end > now) clock_.Advance(end - now);
}

std::size_t VirtualScheduler::pendingCount() const {
  std::lock_guard l(mu_);
  return tasks_.size();
}

std::optional<SteadyTime> VirtualScheduler::nextDue() const {
  std::lock_guard l(mu_);
  if (tasks_.empty()) return std::nullopt;
  return tasks_.begin()->first.first;
}

}  // namespace zorv::platform::dispatch
