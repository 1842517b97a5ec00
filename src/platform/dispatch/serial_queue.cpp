/*
 * Feeds blocks through a locked deque to one worker thread per queue. The queue object and its
 * worker share ownership of the state, so the worker can finish the backlog even when the queue is
 * destroyed from one of its own blocks. A sync is an ordinary queued block plus a wait on the
 * caller's stack, and a delayed block is a timer callback that enqueues when it fires.
 */
#include "platform/dispatch/serial_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

namespace zorv::platform::dispatch {

struct SerialQueue::State {
  explicit State(std::string l) : label(std::move(l)) {}

  struct Item {
    std::function<void()> fn;
    // The queues the submitting thread was running blocks of, when it waits
    // for this block (sync); empty for async.
    std::vector<const State*> waiting;
  };

  const std::string label;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;
  bool stopping = false;

  bool enqueue(Item item) {
    {
      std::lock_guard l(mu);
      if (stopping) return false;
      items.push_back(std::move(item));
    }
    cv.notify_one();
    return true;
  }
};

namespace {

// The queues whose blocks the current thread is running, including those
// blocked in a sync that this thread's block serves.
thread_local std::vector<const SerialQueue::State*> t_running;

void runWorker(const std::shared_ptr<SerialQueue::State>& state) {
  for (;;) {
    SerialQueue::State::Item item;
    {
      std::unique_lock l(state->mu);
      state->cv.wait(l, [&] { return state->stopping || !state->items.empty(); });
      // Reached with no items just when stopping is set, so the backlog is drained before the
      // thread ends.
      if (state->items.empty()) return;
      item = std::move(state->items.front());
      state->items.pop_front();
    }
    // If a block on A syncs onto B, the item carries {A} and B's thread runs it with {A, B}. A
    // sync back onto A from there is then found by isCurrent() and refused, although A's thread is
    // a different one.
    t_running = std::move(item.waiting);
    t_running.push_back(state.get());
    item.fn();
    t_running.clear();
  }
}

}  // namespace

void ScheduledBlock::cancel() {
  if (!cancelled_) return;
  // The flag goes first because the timer may already have fired: the block then sits in the
  // queue, where removing the timer has no effect, and the flag is tested again just before it
  // runs.
  cancelled_->store(true);
  if (scheduler_ != nullptr) scheduler_->cancel(id_);
}

SerialQueue::SerialQueue(std::string label, Scheduler& scheduler)
    : state_(std::make_shared<State>(std::move(label))), scheduler_(scheduler) {
  worker_ = std::thread([state = state_] { runWorker(state); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard l(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_one();
  // Released by one of its own blocks: the thread finishes what is queued
  // on its own.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::async(std::function<void()> block) { state_->enqueue({std::move(block), {}}); }

bool SerialQueue::isCurrent() const {
  return std::find(t_running.begin(), t_running.end(), state_.get()) != t_running.end();
}

void SerialQueue::syncBlock(const std::function<void()>& block) {
  if (isCurrent()) throw SyncOnCurrentQueue(state_->label);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  auto run = [&] {
    try {
      block();
    } catch (...) {
      error = std::current_exception();
    }
    // Notifying under the lock keeps the waiter from returning, and destroying mu and cv on its
    // stack, before notify_one has finished with them.
    std::lock_guard l(mu);
    done = true;
    cv.notify_one();
  };
  if (!state_->enqueue({run, t_running})) {
    throw std::logic_error("sync onto the queue " + state_->label + " while it is being destroyed");
  }
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

ScheduledBlock SerialQueue::asyncAfter(Duration delay, std::function<void()> block) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // A pending timer must not keep a destroyed queue's state alive. When it fires late, either
  // lock() yields null or enqueue() refuses because stopping is set, and the block is dropped.
  std::weak_ptr<State> weak = state_;
  auto due = scheduler_.clock().SteadyNow() + std::chrono::duration_cast<SteadyTime::duration>(delay);
  auto id = scheduler_.schedule(due, [weak, cancelled, block = std::move(block)]() mutable {
    auto state = weak.lock();
    if (!state || cancelled->load()) return;
    state->enqueue({[cancelled, block = std::move(block)] {
                      if (!cancelled->load()) block();
                    },
                    {}});
  });
  return ScheduledBlock(std::move(cancelled), &scheduler_, id);
}

}  // namespace zorv::platform::dispatch
