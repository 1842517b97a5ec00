// The synchronisation service: the wait for the extension's driver, the
// runs and their sync-state notices, the timer, the stop; and the interval
// setting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "agent_fixture.h"
#include "platform/dispatch/serial_queue.h"
#include "zorvagent/certificate_sync_service.h"
#include "zorvagent/token_certificate_converter.h"

namespace zorv::agent {
namespace {

using namespace std::chrono_literals;

// A null pointer stands for an unset variable and gives the default of 300, as does text that is
// not wholly a number. 1e300 is finite and positive but falls back too, so there is also an upper
// bound.
TEST(SyncInterval, OnlyAFiniteNumberAboveZeroIsTaken) {
  struct Row {
    const char* text;
    double expected;
  } rows[] = {
      {nullptr, 300}, {"60", 60}, {"2.5", 2.5}, {"1e1", 10}, {"abc", 300}, {" 60", 300}, {"60 ", 300},
      {"0", 300},     {"-1", 300}, {"inf", 300}, {"nan", 300}, {"", 300}, {"1e300", 300},
  };
  for (const Row& r : rows) EXPECT_EQ(parseSyncInterval(r.text), r.expected) << (r.text ? r.text : "(unset)");
}

// The tests run on the real clock and across threads: driver checks run on checks_, while runs and
// their notices may come from another thread. Hence the lock around notices_ and the atomic
// counters. driverAt_ and writerDelay_ are plain members, so a test must set them before start().
class SyncService : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    state_ = std::make_unique<SyncStateManager>((home_ / "ctk").string(), [this](std::string_view s) {
      std::lock_guard lock(mu_);
      notices_.emplace_back(s);
    });
  }
  void TearDown() override {
    if (service_) {
      // A tick that already took hold of the service may still be running
      // a sync against state_: stop the timer, then let that tick finish
      // before the state goes.
      service_->stopPeriodicSync();
      // A count of 1 means that the fixture holds the last reference. Ten seconds outlasts the
      // longest write in these tests, 7 s. The result is ignored, so teardown goes on even if the
      // limit is reached.
      waitFor([&] { return service_.use_count() == 1; }, 10s);
    }
    // The service goes before the state manager because parts() gave it a raw pointer to state_.
    service_.reset();
    state_.reset();
    AgentTest::TearDown();
  }

  CertificateSyncService::Parts parts() {
    CertificateSyncService::Parts p;
    // The driver counts as registered once the clock reaches driverAt_. The default is the
    // fixture's construction time, so it is present at once; time_point::max() means it does not
    // appear.
    p.driverRegistered = [this] { return driverAt_ <= std::chrono::steady_clock::now(); };
    p.fetchCertificates = [this] {
      ++fetches_;
      return std::vector<ferrule::Certificate>{};
    };
    p.syncToToken = [this](const std::vector<ferrule::Certificate>&) {
      // The counter rises before the throw and before the sleep. A test that sees writes_ == 1
      // therefore knows that the write has begun, not that it has finished; the stop tests rely on
      // this to catch a run in flight.
      ++writes_;
      if (writerFails_) throw TokenSyncError::driverNotRegistered();
      if (writerDelay_ > 0ms) std::this_thread::sleep_for(writerDelay_);
    };
    p.scheduleCheck = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      checks_.asyncAfter(delay, std::move(fn));
    };
    p.syncState = state_.get();
    return p;
  }
  // service_ has to be set before the task is queued, because the task reads it on the other
  // thread. Starting on checks_ puts the start on the same queue as the delayed checks, and
  // start() returns without waiting for a run.
  void start(double interval) {
    service_ = CertificateSyncService::make(SyncConfiguration{interval}, parts());
    checks_.async([this] { service_->startPeriodicSync(); });
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested again after each sleep and before the time limit, so a result that
    // arrives during the last 20 ms still counts.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

  std::chrono::steady_clock::time_point driverAt_ = std::chrono::steady_clock::now();
  std::atomic<int> fetches_{0}, writes_{0};
  std::atomic<bool> writerFails_{false};
  std::chrono::milliseconds writerDelay_{0};
  std::unique_ptr<SyncStateManager> state_;
  std::mutex mu_;
  std::vector<std::string> notices_;
  platform::dispatch::SerialQueue checks_{"test.driver-checks"};
  std::shared_ptr<CertificateSyncService> service_;
};

TEST_F(SyncService, DriverPresentAtOnceStartsTheFirstRunAtTheFirstCheck) {
  // An interval of 300 s keeps the timer from firing within the test, so the exact counts of
  // notices and writes hold.
  start(300);
  ASSERT_TRUE(waitFor([&] { return notices().size() == 2; }, 5s));
  EXPECT_TRUE(logged("CTK driver 'com.velkor.zorv.zorvagent.token' registered after 1 attempt(s) (0.0s)"));
  EXPECT_EQ(notices(), (std::vector<std::string>{"syncing", "idle"}));
  // No certificates is a success that still writes the token (an empty
  // list clears what an earlier run published).
  EXPECT_EQ(writes_.load(), 1);
  // The run arms the timer after its "idle" notice, on its own queue.
  EXPECT_TRUE(waitFor([&] { return service_->hasTimer(); }, 5s));
}

TEST_F(SyncService, DriverThreeSecondsLateIsFoundAtTheSeventhCheck) {
  // Checks come half a second apart, the first at 0 s. The sixth, at 2.5 s, is too early for a
  // driver due at 2.9 s, and the seventh, at 3.0 s, finds it.
  driverAt_ = std::chrono::steady_clock::now() + 2900ms;
  start(300);
  ASSERT_TRUE(waitFor([&] { return writes_.load() == 1; }, 8s));
  EXPECT_TRUE(logged("CTK driver 'com.velkor.zorv.zorvagent.token' registered after 7 attempt(s) (3.0s)")) << logText();
  EXPECT_TRUE(logged("Waiting for CTK driver 'com.velkor.zorv.zorvagent.token'... (2.0s, attempt 5/20)"));
}

TEST_F(SyncService, DriverNeverRegisteredGivesOneFailedRunAndTheTimerStillRuns) {
  driverAt_ = std::chrono::steady_clock::time_point::max();
  writerFails_ = true;
  start(1);
  ASSERT_TRUE(waitFor([&] { return writes_.load() >= 1; }, 15s));
  // Twenty checks have 19 gaps between them: 19 × 0.5 s = 9.5 s. The 15 s limit above leaves room
  // for that wait.
  EXPECT_TRUE(logged("CTK driver not registered after 20 attempt(s) (9.5s) — proceeding anyway"));
  // With a one-second interval later runs may already have added notices, so the test asks for at
  // least two and looks at the first pair.
  ASSERT_TRUE(waitFor([&] { return notices().size() >= 2; }, 2s));
  EXPECT_EQ(notices()[0], "syncing");
  EXPECT_EQ(notices()[1], "idle");  // a failed run ends idle too
  EXPECT_TRUE(logged("SYNC OPERATION FAILED | Error: Failed to sync certificates to token: "
                     "CryptoTokenKit driver not registered"));
  EXPECT_TRUE(logged("❌ CERTIFICATE SIGNING NOT AVAILABLE (CTK extension not registered)"));
  EXPECT_TRUE(logged("Suggestion: Verify the CryptoTokenKit extension is installed and approved in System Settings."));
  // The next run comes at the interval, not never.
  EXPECT_TRUE(waitFor([&] { return writes_.load() >= 2; }, 3s));
  // The run marks itself idle just after its write.
  EXPECT_TRUE(waitFor([&] { return state_->readState().status == SyncState::Status::idle; }, 3s));
}

TEST_F(SyncService, TheTimerRepeatsAtTheIntervalAndStopsOnStop) {
  start(0.3);
  ASSERT_TRUE(waitFor([&] { return writes_.load() >= 3; }, 5s));
  service_->stopPeriodicSync();
  // The count is read after the stop has returned. The 800 ms pause spans more than two intervals
  // of 0.3 s, so a timer that survived would raise it.
  int after = writes_.load();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(writes_.load(), after);
  EXPECT_TRUE(logged("stopPeriodicSync() complete — no sync in flight"));
}

TEST_F(SyncService, StopWaitsAtMostFiveSecondsForARunInFlight) {
  writerDelay_ = 7s;
  start(300);
  // The write has just begun and will sleep for 7 s, longer than the stop is willing to wait.
  ASSERT_TRUE(waitFor([&] { return writes_.load() == 1; }, 5s));
  auto begin = std::chrono::steady_clock::now();
  service_->stopPeriodicSync();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 4900ms);
  // The upper bound lies below the 7 s of the write, so a stop that waited for the run to finish
  // would fail here.
  EXPECT_LT(took, 6500ms);
  EXPECT_TRUE(logged("stopPeriodicSync() timed out (5.0s) — sync still in flight"));
  // The run is not interrupted; the queue finishes it before the service goes.
}

TEST_F(SyncService, AStopDuringTheFirstRunLeavesNoTimerAndNoFurtherRun) {
  writerDelay_ = 1s;
  start(0.2);
  ASSERT_TRUE(waitFor([&] { return writes_.load() == 1; }, 5s));
  // The stop arrives during the one-second write, before the run has reached the point where it
  // arms the timer. The run finishes within the five-second limit, and must then notice the stop
  // and leave the timer unarmed.
  service_->stopPeriodicSync();
  EXPECT_TRUE(logged("stopPeriodicSync() complete — no sync in flight"));
  EXPECT_FALSE(service_->hasTimer());
  // Four intervals of 0.2 s pass, enough for a wrongly armed timer to start a second write.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(writes_.load(), 1);
  EXPECT_EQ(logText().find("Starting periodic timer"), std::string::npos);
}

TEST_F(SyncService, AFailedFetchIsAFetchFailureAndEndsIdle) {
  // start() builds its own parts, so this test replaces the fetch first and then creates and
  // starts the service itself.
  auto p = parts();
  p.fetchCertificates = []() -> std::vector<ferrule::Certificate> { throw std::runtime_error("module said no"); };
  service_ = CertificateSyncService::make(SyncConfiguration{300}, p);
  checks_.async([this] { service_->startPeriodicSync(); });
  ASSERT_TRUE(waitFor([&] { return notices().size() == 2; }, 5s));
  // The write must be skipped, not made with an empty list: an empty list would clear the
  // certificates already on the token.
  EXPECT_EQ(writes_.load(), 0);
  EXPECT_TRUE(logged("Sync failed: Failed to fetch certificates from ZORV: module said no"));
  EXPECT_EQ(state_->readState().status, SyncState::Status::idle);
}

}  // namespace
}  // namespace zorv::agent
