/*
 * Runs the application loop for real and checks what its delegate sees. The first test runs it in
 * the test process and records events with the thread they came from; the second forks a child
 * that reports through a pipe, because it is ended by real signals and its exit status is part of
 * the result. In both, work starts in DidFinishLaunching, and TerminateApplication, called from
 * another thread or from a signal handler, leads to WillTerminate and the return of
 * RunApplication.
 */
#include "platform/app/main_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/signals.h"

namespace zorv::platform::app {
namespace {

using namespace std::chrono_literals;

class Recorder : public ApplicationDelegate {
 public:
  // Adds the kind of thread to the text, so one comparison of strings checks both order and
  // thread. The lock is needed because the helper thread notes events too.
  void Note(const std::string& what) {
    std::lock_guard lock(mu);
    events.push_back(what + (IsMainThread() ? "@main" : "@other"));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::function<void()> on_launch;
  void DidFinishLaunching() override {
    Note("launched");
    if (on_launch) on_launch();
  }
  void WillTerminate() override { Note("terminating"); }

  std::mutex mu;
  std::vector<std::string> events;
};

TEST(MainLoop, TasksRunOnTheMainThreadInOrderAndCancelledOnesNever) {
  Recorder app;
  std::thread helper;
  app.on_launch = [&] {
    Post([&] { app.Note("post 1"); });
    Post([&] { app.Note("post 2"); });
    // Posted before the shorter delay on purpose: the expected list has "after 20ms" first, so due
    // time decides and not the order of posting.
    PostAfter(60ms, [&] { app.Note("after 60ms"); });
    PostAfter(20ms, [&] { app.Note("after 20ms"); });
    ScheduledTask cancelled_here = PostAfter(30ms, [&] { app.Note("cancelled on the main thread"); });
    cancelled_here.Cancel();
    ScheduledTask cancelled_there = PostAfter(80ms, [&] { app.Note("cancelled on another thread"); });
    // The handle is captured by copy, so this also checks that cancelling a copy cancels the task.
    // The helper does so at once, well ahead of the 80ms.
    helper = std::thread([&app, cancelled_there]() mutable {
      app.Note("helper");
      cancelled_there.Cancel();
      // Long enough for the 60ms task to run, and for the 80ms one to show up if its cancellation
      // had failed.
      std::this_thread::sleep_for(150ms);
      TerminateApplication();
      TerminateApplication();  // a second request does nothing
    });
  };
  EXPECT_EQ(RunApplication(app), 0);
  helper.join();
  std::vector<std::string> events = app.Events();
  // The helper's own line may fall anywhere.
  std::erase(events, "helper@other");
  std::vector<std::string> want = {"launched@main", "post 1@main", "post 2@main", "after 20ms@main",
                                   "after 60ms@main", "terminating@main"};
  EXPECT_EQ(events, want);
}

// The shape of a background program: signals blocked first, a watch that
// asks the application to terminate, one orderly end whatever arrives.
TEST(MainLoop, TermAndIntEndTheApplicationOnceThroughItsDelegate) {
  for (std::vector<int> sent : {std::vector<int>{SIGTERM}, std::vector<int>{SIGINT, SIGTERM}}) {
    SCOPED_TRACE(sent.size());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child leaves through _exit, which skips the exit handlers it inherited from the test
    // program. Its codes 3 and 4 tell which setup step failed.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      if (!BlockTerminationSignals().ok()) ::_exit(3);
      struct App : ApplicationDelegate {
        int fd;
        std::unique_ptr<SignalWatch> watch;
        void DidFinishLaunching() override {
          auto w = SignalWatch::Start([this](int sig) {
            std::string line = "signal " + std::to_string(sig) + "\n";
            (void)!::write(fd, line.data(), line.size());
            TerminateApplication();
          });
          if (!w.ok()) ::_exit(4);
          watch = std::move(*w);
          (void)!::write(fd, "ready\n", 6);
        }
        void WillTerminate() override { (void)!::write(fd, "terminating\n", 12); }
      } app;
      app.fd = out[1];
      int status = RunApplication(app);
      ::_exit(status);
    }
    ::close(out[1]);
    std::string got;
    // Collects output in got until it contains the text, and returns false at end of file. The end
    // comes only because the parent has closed its own copy of the write end.
    auto read_until = [&](const std::string& what) {
      char buf[128];
      while (got.find(what) == std::string::npos) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
      }
      return true;
    };
    // A signal sent before the child has blocked it would kill the child by default action.
    ASSERT_TRUE(read_until("ready\n"));
    for (int sig : sent) ASSERT_EQ(::kill(child, sig), 0);
    int status = 0;
    // Waiting before the rest is read cannot block the child, whose few short lines fit in the
    // pipe's buffer.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    read_until("\x01");  // never written: reads the rest, to end of file
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::size_t first = got.find("terminating\n");
    ASSERT_NE(first, std::string::npos) << got;
    EXPECT_EQ(got.find("terminating\n", first + 1), std::string::npos) << got;
    // Searching backwards from position 0 can match only at the start. For the first case got must
    // begin with "ready\nsignal 15\n", for the second with "ready\nsignal 2\n".
    EXPECT_EQ(got.rfind("ready\nsignal " + std::to_string(sent[0]) + "\n", 0), 0u) << got;
  }
}

}  // namespace
}  // namespace zorv::platform::app
