// Runs under dbus-run-session: the agent's notices are sent with gdbus emit
// on a session bus of the test's own.
#include "zorvcard/sync_coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "common/subprocess.h"
#include "ferrule/logger.h"
#include "support/temp_dir.h"

namespace zorv::zorvcard {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a wait can't distort the measured
// seconds.
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The agent's notice as any program of the user can send it.
void Emit(std::optional<std::string> userInfo) {
  std::vector<std::string> args = {"emit", "--session", "--object-path", "/org/zorv/DistributedNotifications",
                                   "--signal", "org.zorv.DistributedNotifications.Notification",
                                   "'com.velkor.zorv.syncStateChanged'"};
  // gdbus reads each argument as GVariant text, so the inner single quotes make the payload a
  // string value. A payload that itself holds a single quote would end the literal early. With no
  // payload the signal carries the notice name alone.
  if (userInfo) args.push_back("'" + *userInfo + "'");
  proc::RunOptions options;
  options.path = "/usr/bin/gdbus";
  options.args = args;
  options.timeout = std::chrono::seconds(10);
  auto r = proc::Run(options);
  // A failed ASSERT returns from this helper, not from the test that called it. The test goes on
  // and then fails at its own wait for the state.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Success()) << r->err;
}

// Polls because a notice arrives some time after gdbus has exited. 100 tries with 50 ms between
// them give about 5 seconds, plus the time the condition itself takes.
template <class F>
bool Eventually(F condition) {
  for (int i = 0; i < 100; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class SyncCoordinatorTest : public ::testing::Test {
 protected:
  // HOME is switched before the coordinator is built, so a home lookup made from then on finds the
  // test's own directory.
  void SetUp() override {
    setenv("HOME", home_.path.c_str(), 1);
    coordinator_ = std::make_unique<SyncCoordinator>();
  }

  // Flushes first, so lines still held in the logger's buffer are part of the text. A file that
  // can't be opened gives an empty string.
  std::string FileLog() {
    ferrule::Logger::shared()->flush();
    std::ifstream in(ferrule::Logger::shared()->logFilePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::TempDir home_;
  // Declared after home_, so it is destroyed first, while the directory object still exists.
  std::unique_ptr<SyncCoordinator> coordinator_;
};

// With no notice sent, the wait ends by its own probe after about 2 seconds, far below the limit
// of 30. The assumed idle state is not recorded as a received notice.
TEST_F(SyncCoordinatorTest, AFreshProcessProbesTwoSecondsThenProceeds) {
  auto start = Clock::now();
  EXPECT_TRUE(coordinator_->waitForSyncCompletion(30));
  EXPECT_GE(Since(start), 1.9);
  EXPECT_LT(Since(start), 3.5);
  EXPECT_NE(FileLog().find("  ✓ No notification, assuming idle (proceeding)"), std::string::npos) << FileLog();
  EXPECT_FALSE(coordinator_->hasReceivedNotification());
}

TEST_F(SyncCoordinatorTest, TheEndOfASyncFreesEveryWaiterAtOnce) {
  Emit(R"({"status":"syncing"})");
  Emit(R"({"status":"syncing"})");  // a repeated start releases nobody
  // The waiters must start with the sync already known. Otherwise they could take the path for a
  // process that has heard nothing.
  ASSERT_TRUE(Eventually([&] { return coordinator_->isSyncing(); }));
  auto start = Clock::now();
  std::vector<std::future<std::pair<bool, double>>> waiters;
  for (int i = 0; i < 3; ++i) {
    // The async policy forces a thread per waiter. A deferred task would not run until get(),
    // after the idle notice, and would prove nothing.
    waiters.push_back(std::async(std::launch::async, [&] {
      bool ok = coordinator_->waitForSyncCompletion(30);
      return std::pair(ok, Since(start));
    }));
  }
  // Three seconds is longer than the two-second probe, so a waiter that gave up by probing would
  // return near 2.0 and miss the lower bound of 2.9.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Emit(R"({"status":"idle","startedAt":null})");
  for (auto& w : waiters) {
    auto [ok, at] = w.get();
    EXPECT_TRUE(ok);
    EXPECT_GE(at, 2.9);
    EXPECT_LT(at, 4.5);
  }
  // The waiters read start by reference. It may be set again below because get() has returned for
  // each of them.
  EXPECT_TRUE(coordinator_->canProceedImmediately());
  // Idle now: the next wait answers at once.
  start = Clock::now();
  EXPECT_TRUE(coordinator_->waitForSyncCompletion(30));
  EXPECT_LT(Since(start), 0.5);
}

// Runs for the full 30 seconds of real time, since no idle notice follows the start.
TEST_F(SyncCoordinatorTest, ASyncWithoutEndGivesFalseAtTheLimit) {
  Emit(R"({"status":"syncing"})");
  ASSERT_TRUE(Eventually([&] { return coordinator_->isSyncing(); }));
  auto start = Clock::now();
  EXPECT_FALSE(coordinator_->waitForSyncCompletion(30));
  EXPECT_GE(Since(start), 29.9);
  EXPECT_LT(Since(start), 33.0);
  EXPECT_NE(FileLog().find("  ⚠ Sync timeout after 30.0s, proceeding anyway"), std::string::npos);
}

TEST_F(SyncCoordinatorTest, NoticesWithoutATextStatusAreIgnored) {
  Emit(R"({"status":5})");
  Emit(std::nullopt);
  Emit("not json");
  // The three notices fail in different ways: a numeric status, no payload, and text that isn't
  // JSON. Each must leave one log line.
  ASSERT_TRUE(Eventually([&] {
    std::string log = FileLog();
    std::size_t n = 0;
    for (auto p = log.find("Received sync notification without valid status"); p != std::string::npos;
         p = log.find("Received sync notification without valid status", p + 1)) {
      ++n;
    }
    return n == 3;
  }));
  EXPECT_FALSE(coordinator_->hasReceivedNotification());
  // Only "syncing" exactly means a sync runs.
  Emit(R"({"status":"Syncing"})");
  ASSERT_TRUE(Eventually([&] { return coordinator_->hasReceivedNotification(); }));
  // The capitalised status is still text, so it counts as received, and the next wait returns
  // without the two-second probe.
  EXPECT_FALSE(coordinator_->isSyncing());
  auto start = Clock::now();
  EXPECT_TRUE(coordinator_->waitForSyncCompletion(30));
  EXPECT_LT(Since(start), 0.5);
}

TEST_F(SyncCoordinatorTest, ShutdownReleasesAWaiter) {
  Emit(R"({"status":"syncing"})");
  ASSERT_TRUE(Eventually([&] { return coordinator_->isSyncing(); }));
  auto start = Clock::now();
  auto waiter = std::async(std::launch::async, [&] { return coordinator_->waitForSyncCompletion(30); });
  // Gives the waiter time to block before shutdown, so the test covers the release of a running
  // wait. The result is true although no idle notice came.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  coordinator_->shutdown();
  EXPECT_TRUE(waiter.get());
  EXPECT_LT(Since(start), 2.0);
}

}  // namespace
}  // namespace zorv::zorvcard
