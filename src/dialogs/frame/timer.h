// A one-shot timer whose action runs on its own thread; stopping it before
// it fires cancels the action, and Stop waits for an action under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zorv::dialogs {

class Timer {
 public:
  Timer(std::chrono::milliseconds after, std::function<void()> action);
  ~Timer();  // stops
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace zorv::dialogs
