/*
 * Sends real signals to the test process and checks that a watch hands them to its handler.
 * Termination signals must be blocked before a watch starts: blocked signals stay pending until
 * the watch takes them, while an unblocked one would end the process. Seen gathers signals and
 * thread ids under a lock, and the tests wait on it before they look. The last test checks the
 * descriptors of the whole layer.
 */
#include "platform/app/signals.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/app/loader.h"
#include "platform/app/main_loop.h"
#include "platform/app/path_monitor.h"
#include "platform/fd_check.h"

namespace zorv::platform::app {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> signals;
  std::vector<std::thread::id> threads;

  void Add(int sig) {
    std::lock_guard lock(mu);
    signals.push_back(sig);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return signals.size() >= n; });
  }
};

TEST(SignalWatch, RefusesSignalsThatAreNotBlocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // Unblocked explicitly, because another test in the same process may have blocked it earlier.
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &set, nullptr), 0);
  auto watch = SignalWatch::Start([](int) {});
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.error().Message(), "signal 15 (Terminated) is not blocked: block it in main before any thread starts");
}

TEST(SignalWatch, DeliversEachSignalOnItsOwnThreadInOrder) {
  ASSERT_TRUE(BlockTerminationSignals().ok());
  Seen seen;
  auto watch = SignalWatch::Start([&](int sig) { seen.Add(sig); });
  ASSERT_TRUE(watch.ok()) << watch.error().Message();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // Waiting between the two signals fixes their order. Were both pending at once, Linux would hand
  // out the lower number first, SIGINT (2) before SIGTERM (15), whatever the order of sending.
  ASSERT_TRUE(seen.WaitFor(1));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(seen.signals, (std::vector<int>{SIGTERM, SIGINT}));
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  EXPECT_EQ(seen.threads[0], seen.threads[1]);
}

TEST(SignalWatch, CanEndItselfFromItsHandler) {
  ASSERT_TRUE(BlockTerminationSignals().ok());
  std::mutex mu;
  std::unique_ptr<SignalWatch> self;
  Seen seen;
  auto watch = SignalWatch::Start([&](int sig) {
    std::lock_guard lock(mu);
    // Destroys the watch on the watch's own thread while its handler is running. The next line
    // still uses the handler's captures, so the handler must survive the end of its watch.
    self.reset();
    seen.Add(sig);
  });
  ASSERT_TRUE(watch.ok());
  {
    std::lock_guard lock(mu);
    self = std::move(*watch);
  }
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(seen.WaitFor(1));
  // The next one finds no watch; it stays pending while blocked.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.signals.size(), 1u);
}

// A program that execs a child must hand it none of these.
TEST(AppLayer, EveryDescriptorItOpensIsCloseOnExec) {
  // Taken first, so that descriptors inherited from whatever started the test do not count.
  auto before = testing::InheritableDescriptors();
  ASSERT_TRUE(BlockTerminationSignals().ok());
  auto watch = SignalWatch::Start([](int) {});
  ASSERT_TRUE(watch.ok());
  auto monitor = MakeSystemPathMonitor();
  std::promise<void> reported;
  // A second report would make set_value throw, and the monitor may report more than once.
  std::once_flag once;
  monitor->Start([&](PathStatus) { std::call_once(once, [&] { reported.set_value(); }); });
  ASSERT_EQ(reported.get_future().wait_for(5s), std::future_status::ready);
  // Far enough away that it is still pending when the descriptors are listed.
  auto task = PostAfter(std::chrono::hours(1), [] {});
  auto lib = SystemLoader().Open(LOADER_FIXTURE, RTLD_NOW);
  ASSERT_NE(lib.handle, nullptr);

  auto after = testing::InheritableDescriptors();
  for (const auto& [fd, target] : before) after.erase(fd);
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
  task.Cancel();
}

}  // namespace
}  // namespace zorv::platform::app
