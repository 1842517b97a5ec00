// The application's main loop and lifecycle, over GLib's default main
// context.
//
// RunApplication is the program's application main: it runs the main loop
// on the calling (main) thread and calls the delegate there: first
// DidFinishLaunching, and WillTerminate when TerminateApplication is asked
// for (from any thread), after which RunApplication returns 0.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zorv::platform::app {

// A task scheduled on the main loop; Cancel keeps it from running if it
// has not started yet. Safe from any thread, also after it ran.
class ScheduledTask {
 public:
  ScheduledTask() = default;
  void Cancel();
  struct State;

 private:
  friend ScheduledTask PostAfter(std::chrono::milliseconds, std::function<void()>);
  explicit ScheduledTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Runs fn on the main loop, after the tasks posted before it.
void Post(std::function<void()> fn);
// Runs fn on the main loop once delay has passed.
ScheduledTask PostAfter(std::chrono::milliseconds delay, std::function<void()> fn);
// True on the thread that runs (or last ran) the main loop.
bool IsMainThread();

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void DidFinishLaunching() = 0;
  virtual void WillTerminate() {}
};

// The delegate must outlive the call. Runs until the application has
// terminated; returns 0.
int RunApplication(ApplicationDelegate& delegate);

// Asks the application to terminate: on the main loop, the delegate's
// WillTerminate, then RunApplication returns. Later requests do nothing.
void TerminateApplication();

}  // namespace zorv::platform::app
