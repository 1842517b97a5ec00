// A serial queue: blocks run one at a time, in the order they were queued,
// on the queue's own thread.
//
// sync waits for its block and hands back the block's result or exception.
// A sync onto a queue whose block is running on the calling thread (also
// through a chain of syncs: A's block syncs onto B, whose block syncs onto
// A) could only wait for itself; it is refused with SyncOnCurrentQueue
// instead of hanging.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/dispatch/scheduler.h"

namespace zorv::platform::dispatch {

class SyncOnCurrentQueue : public std::logic_error {
 public:
  explicit SyncOnCurrentQueue(const std::string& label)
      : std::logic_error("sync onto the queue " + label + " from a block it is running") {}
};

// A block queued with asyncAfter. cancel() keeps it from running if it has
// not started; a handle must not outlive the queue's scheduler.
class ScheduledBlock {
 public:
  ScheduledBlock() = default;
  void cancel();

 private:
  friend class SerialQueue;
  ScheduledBlock(std::shared_ptr<std::atomic<bool>> cancelled, Scheduler* scheduler, Scheduler::TaskId id)
      : cancelled_(std::move(cancelled)), scheduler_(scheduler), id_(id) {}
  std::shared_ptr<std::atomic<bool>> cancelled_;
  Scheduler* scheduler_ = nullptr;
  Scheduler::TaskId id_ = 0;
};

class SerialQueue {
 public:
  // The scheduler must outlive the queue.
  explicit SerialQueue(std::string label, Scheduler& scheduler = systemScheduler());
  // Runs the blocks already queued, then ends the thread. Blocks due later
  // through asyncAfter are dropped.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;
  Scheduler& scheduler() const { return scheduler_; }

  // An exception escaping an async block ends the process, as on any thread.
  void async(std::function<void()> block);

  template <class F>
  std::invoke_result_t<F&> sync(F&& block) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "sync returns values");
    if constexpr (std::is_void_v<R>) {
      syncBlock([&block] { block(); });
    } else {
      std::optional<R> result;
      syncBlock([&block, &result] { result.emplace(block()); });
      return std::move(*result);
    }
  }

  // Queues the block once delay has passed on the scheduler's clock.
  ScheduledBlock asyncAfter(Duration delay, std::function<void()> block);

  // True when a block of this queue runs on the calling thread, directly or
  // as the caller of the sync whose block is running here.
  bool isCurrent() const;

  struct State;

 private:
  void syncBlock(const std::function<void()>& block);

  std::shared_ptr<State> state_;
  Scheduler& scheduler_;
  std::thread worker_;
};

}  // namespace zorv::platform::dispatch
