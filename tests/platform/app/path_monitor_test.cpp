/*
 * Tests the monitor whose status is set by hand and the one whose status the environment fixes. A
 * monitor reports through a handler on another thread, so Reports queues each status under a lock
 * and the test thread takes them out with Next. A long wait is used where a report is due, and a
 * short one where none may come.
 */
#include "platform/app/path_monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace zorv::platform::app {
namespace {

using namespace std::chrono_literals;

// What a handler was called with, and on which thread.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PathStatus> got;
  std::thread::id thread;

  PathMonitor::Handler Handler() {
    // The handler keeps a pointer to this object, so the object must be alive whenever a report
    // can still arrive.
    return [this](PathStatus s) {
      std::lock_guard lock(mu);
      got.push_back(s);
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  std::optional<PathStatus> Next(std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, within, [&] { return !got.empty(); })) return std::nullopt;
    PathStatus s = got.front();
    got.pop_front();
    return s;
  }
};

TEST(ManualPathMonitor, ReportsTheStartAndEachChangeOnItsOwnThread) {
  ManualPathMonitor monitor(PathStatus::kUnsatisfied);
  Reports r;
  monitor.Start(r.Handler());
  EXPECT_EQ(r.Next(), PathStatus::kUnsatisfied);
  EXPECT_NE(r.thread, std::this_thread::get_id());
  // The same status again is no change. The next report is therefore kSatisfied, and after it the
  // queue stays empty.
  monitor.Set(PathStatus::kUnsatisfied);
  monitor.Set(PathStatus::kSatisfied);
  EXPECT_EQ(r.Next(), PathStatus::kSatisfied);
  EXPECT_EQ(r.Next(100ms), std::nullopt);
  monitor.Cancel();
  monitor.Set(PathStatus::kUnsatisfied);
  EXPECT_EQ(r.Next(200ms), std::nullopt);
}

// The path handler of a program cancels and drops its monitor from inside,
// while the program's timeout may do the same under the same lock.
TEST(ManualPathMonitor, MayBeCancelledAndDestroyedFromItsHandlerOrUnderTheHandlersLock) {
  std::mutex program_lock;
  std::unique_ptr<PathMonitor> monitor = std::make_unique<ManualPathMonitor>(PathStatus::kUnsatisfied);
  // Set belongs to the derived class, so a plain pointer is kept beside the owning one. It is not
  // to be used once the handler has reset monitor.
  auto* manual = static_cast<ManualPathMonitor*>(monitor.get());
  std::promise<void> done;
  monitor->Start([&](PathStatus s) {
    std::lock_guard lock(program_lock);
    // The start report, kUnsatisfied, is passed over here; the null check covers a report that
    // arrives after the monitor is gone.
    if (s != PathStatus::kSatisfied || !monitor) return;
    monitor->Cancel();
    monitor.reset();
    done.set_value();
  });
  manual->Set(PathStatus::kSatisfied);
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);

  // Destroyed under the lock while its handler waits for that lock.
  std::unique_ptr<PathMonitor> second = std::make_unique<ManualPathMonitor>(PathStatus::kUnsatisfied);
  std::atomic<bool> waiting{false}, finished{false};
  {
    // Taken before Start, so the handler is certain to block on it after setting waiting. If the
    // destructor joined the handler's thread, the reset below would deadlock, as the lock is
    // released only after it.
    std::unique_lock lock(program_lock);
    second->Start([&](PathStatus) {
      waiting = true;
      { std::lock_guard inner(program_lock); }
      finished = true;
    });
    while (!waiting) std::this_thread::sleep_for(1ms);
    second.reset();  // must not wait for the handler
  }
  while (!finished) std::this_thread::sleep_for(1ms);
}

TEST(PathMonitor, TheEnvironmentCanFixTheStatusForTests) {
  for (auto [value, want] : {std::pair{"down", PathStatus::kUnsatisfied}, std::pair{"up", PathStatus::kSatisfied}}) {
    SCOPED_TRACE(value);
    ::setenv("ZORV_NETWORK_PATH", value, 1);
    // Made anew for each value, after the variable is set.
    auto monitor = MakePathMonitor();
    Reports r;
    monitor->Start(r.Handler());
    EXPECT_EQ(r.Next(), want);
    EXPECT_EQ(r.Next(200ms), std::nullopt);
  }
}

}  // namespace
}  // namespace zorv::platform::app
