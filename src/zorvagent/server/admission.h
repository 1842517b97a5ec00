// The admission slots: a counting semaphore with a timed wait. The count
// starts at the configured number of slots, which is at least 1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zorv::zorvagent {

class AdmissionSlots {
 public:
  explicit AdmissionSlots(std::int64_t slots) : free_(slots < 1 ? 1 : slots) {}

  // Takes a slot, waiting at most `wait` on the steady clock.
  bool acquire(std::chrono::duration<double> wait) {
    std::unique_lock l(mu_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
    if (!cv_.wait_until(l, deadline, [this] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  std::int64_t available() {
    std::lock_guard l(mu_);
    return free_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t free_;
};

}  // namespace zorv::zorvagent
