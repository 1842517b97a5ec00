/*
 * The tests cover the promises of the serial queue: blocks run one at a time and in order, sync
 * hands results back, a sync that would wait for itself is refused, and delayed blocks follow a
 * scheduler. Most timer tests use a virtual scheduler, where time moves only through advance.
 * After each advance they call an empty sync, which returns once the blocks queued before it have
 * run, so the results can be read without sleeping.
 */
#include "platform/dispatch/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zorv::platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsBlocksOneAtATimeInQueueOrder) {
  SerialQueue queue("test.order");
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      // fetch_add returns the count before the increment, so anything but 0 means another block is
      // still inside.
      if (running.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      running.fetch_sub(1);
    });
  }
  // This waits behind all 200 blocks and copies the list on the queue itself, so seen needs no
  // lock.
  auto copy = queue.sync([&] { return seen; });
  ASSERT_EQ(copy.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(copy[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncHandsBackValueAndException) {
  SerialQueue queue("test.sync");
  EXPECT_EQ(queue.sync([] { return 42; }), 42);
  // The exception is thrown inside the block but has to surface in the thread that called sync.
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // The queue goes on after a failed block.
  EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
  EXPECT_FALSE(queue.isCurrent());
}

// A block that waits for its own queue would wait for itself to finish, so sync throws
// SyncOnCurrentQueue instead of blocking.
TEST(SerialQueue, SyncOntoTheRunningQueueIsRefusedNotDeadlocked) {
  SerialQueue queue("test.self");
  bool refused = false;
  queue.sync([&] {
    try {
      queue.sync([] {});
    } catch (const SyncOnCurrentQueue&) {
      refused = true;
    }
  });
  EXPECT_TRUE(refused);

  // From an async block too.
  std::atomic<bool> asyncRefused{false};
  queue.async([&] {
    try {
      queue.sync([] {});
    } catch (const SyncOnCurrentQueue&) {
      asyncRefused = true;
    }
  });
  // Waits for the async block, after which asyncRefused has its final value.
  queue.sync([] {});
  EXPECT_TRUE(asyncRefused);
}

TEST(SerialQueue, SyncChainBackOntoAWaitingQueueIsRefused) {
  SerialQueue a("test.a");
  SerialQueue b("test.b");
  bool refused = false;
  a.sync([&] {
    b.sync([&] {
      // This block belongs to b, but a is held up until it returns, so a counts as current as
      // well. Waiting for a from here would close a circle.
      EXPECT_TRUE(a.isCurrent());
      try {
        a.sync([] {});
      } catch (const SyncOnCurrentQueue&) {
        refused = true;
      }
    });
  });
  EXPECT_TRUE(refused);
  // A sync onto another queue is fine.
  EXPECT_EQ(a.sync([&] { return b.sync([] { return 7; }); }), 7);
}

TEST(SerialQueue, AsyncAfterRunsInVirtualTimeAndCanBeCancelled) {
  VirtualScheduler scheduler;
  SerialQueue queue("test.after", scheduler);
  std::mutex mu;
  std::vector<std::string> fired;
  auto note = [&](std::string what) {
    std::lock_guard l(mu);
    fired.push_back(std::move(what));
  };
  queue.asyncAfter(300s, [&] { note("300s"); });
  queue.asyncAfter(60s, [&] { note("60s"); });
  auto cancelled = queue.asyncAfter(120s, [&] { note("120s"); });
  cancelled.cancel();
  // Of the three timers, the cancelled one for 120 s is gone at once and not merely skipped when
  // it falls due.
  EXPECT_EQ(scheduler.pendingCount(), 2u);

  scheduler.advance(59s);
  // Needed even though nothing is expected: a block fired too early would otherwise still be
  // waiting in the queue when the list is checked.
  queue.sync([] {});
  EXPECT_TRUE(fired.empty());

  scheduler.advance(1s);
  queue.sync([] {});
  EXPECT_EQ(fired, std::vector<std::string>{"60s"});

  // 59 + 1 + 240 makes 300 s, exactly the due time of the last timer; the cancelled one at 120 s
  // is passed on the way and must leave no trace.
  scheduler.advance(240s);
  queue.sync([] {});
  EXPECT_EQ(fired, (std::vector<std::string>{"60s", "300s"}));
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(SerialQueue, VirtualTimeFiresTimersScheduledOnTheWay) {
  VirtualScheduler scheduler;
  SerialQueue queue("test.chain", scheduler);
  std::vector<SteadyTime> at;
  const SteadyTime start = scheduler.clock().SteadyNow();
  // A repeating 60 s timer as later callers build one: each run schedules
  // the next.
  std::function<void()> tick = [&] {
    at.push_back(scheduler.clock().SteadyNow());
    // The limit ends the chain after five runs. The function refers to itself by reference, so it
    // has to outlive the last timer.
    if (at.size() < 5) queue.asyncAfter(60s, tick);
  };
  queue.asyncAfter(60s, tick);
  // The next timer exists only once the current block has run, so each step of 60 s is followed by
  // a sync.
  for (int i = 0; i < 5; ++i) {
    scheduler.advance(60s);
    queue.sync([] {});
  }
  ASSERT_EQ(at.size(), 5u);
  // The runs fall at 60, 120, 180, 240 and 300 s after the start, with no drift from one to the
  // next.
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i] - start, std::chrono::seconds(60 * (i + 1)));
}

TEST(SerialQueue, AsyncAfterOnTheSystemSchedulerWaitsRealTime) {
  SerialQueue queue("test.real");
  std::atomic<bool> ran{false};
  auto start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> waited{};
  queue.asyncAfter(50ms, [&] {
    // Stored before ran is set, so the test thread finds the measured time in place once it sees
    // ran.
    waited = std::chrono::steady_clock::now() - start;
    ran = true;
  });
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ran);
  // Only the lower bound is checked, since a busy machine may run the block later.
  EXPECT_GE(waited.load(), 50ms);
}

TEST(SerialQueue, DestructionRunsWhatIsQueuedAndDropsLaterTimers) {
  VirtualScheduler scheduler;
  std::atomic<int> ran{0};
  {
    SerialQueue queue("test.drain", scheduler);
    // The 20 ms pause keeps the second block waiting while the destructor starts, so a destructor
    // that dropped queued work would leave the count below 2.
    queue.async([&] {
      std::this_thread::sleep_for(20ms);
      ++ran;
    });
    queue.async([&] { ++ran; });
    // Adding 100 makes a stray timer unmistakable: the count would become 102.
    queue.asyncAfter(1s, [&] { ran += 100; });
  }
  EXPECT_EQ(ran.load(), 2);
  // The scheduler outlives the queue, and passing the due time must not run a block for a queue
  // that is gone.
  scheduler.advance(2s);
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace zorv::platform::dispatch
