/*
 * A thread sleeps until the delay passes or Stop sets the flag, and runs the action only in the
 * first case.
 */
#include "dialogs/frame/timer.h"

namespace zorv::dialogs {

Timer::Timer(std::chrono::milliseconds after, std::function<void()> action) {
  thread_ = std::thread([this, after, action = std::move(action)] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, after, [&] { return stopped_; })) return;
    // Released first, since the action may call Stop, which takes the same mutex.
    lock.unlock();
    action();
  });
}

Timer::~Timer() { Stop(); }

void Timer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // stopped from its own action
  } else {
    thread_.join();
  }
}

}  // namespace zorv::dialogs
