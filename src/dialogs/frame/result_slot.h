// The one-answer slot of a dialog: many producers offer, the first offer is
// kept and every later one is dropped; the main thread takes it once.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace zorv::dialogs {

template <class T>
class ResultSlot {
 public:
  // Never blocks. True when this offer became the answer.
  bool Offer(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }

  // Waits for the answer.
  T Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  std::optional<T> TryTake() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace zorv::dialogs
