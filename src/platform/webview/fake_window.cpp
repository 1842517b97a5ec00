/*
 * Stands in for a window by recording what the program does with it and running queued tasks in a
 * loop of its own. The backend and its window share one State, so the record can still be read
 * after the window is gone. One mutex guards that state, and one condition variable wakes both the
 * loop and the waiting test. Call queues a bound function from the test's thread, Run executes it,
 * and the result travels back through a promise.
 */
#include "platform/webview/fake_window.h"

#include <future>

namespace zorv::platform::webview {

struct FakeBackend::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Seen seen;
  std::deque<std::function<void()>> tasks;
  std::map<std::string, Binding> bindings;
  bool terminate = false;
  bool closed_by_user = false;
  // The creating thread until Run starts, then the thread that runs the loop.
  std::thread::id owner;

  // Under mu.
  void CheckThread() {
    if (std::this_thread::get_id() != owner) seen.foreign_thread_calls++;
  }
};

namespace {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::shared_ptr<FakeBackend::State> s) : s_(std::move(s)) {}

  ~FakeWindow() override {
    std::lock_guard lock(s_->mu);
    s_->CheckThread();
    s_->seen.destroyed = true;
    s_->tasks.clear();
    s_->cv.notify_all();
  }

  void SetTitle(const std::string& title) override {
    std::lock_guard lock(s_->mu);
    s_->CheckThread();
    s_->seen.title = title;
  }
  void SetFixedSize(int width, int height) override {
    std::lock_guard lock(s_->mu);
    s_->CheckThread();
    s_->seen.width = width;
    s_->seen.height = height;
    s_->seen.fixed_size = true;
  }
  void AddStartupScript(const std::string& script) override {
    std::lock_guard lock(s_->mu);
    s_->CheckThread();
    s_->seen.startup_scripts.push_back(script);
  }
  void Bind(const std::string& name, Binding binding) override {
    std::lock_guard lock(s_->mu);
    s_->CheckThread();
    s_->seen.bound.push_back(name);
    s_->bindings[name] = std::move(binding);
  }
  void Navigate(const std::string& url) override {
    std::lock_guard lock(s_->mu);
    s_->CheckThread();
    s_->seen.urls.push_back(url);
  }

  void Run() override {
    std::unique_lock lock(s_->mu);
    // Checked against the creator before this thread takes over as owner, so a Run on another
    // thread counts once as foreign.
    s_->CheckThread();
    s_->owner = std::this_thread::get_id();
    s_->seen.running = true;
    s_->seen.ran = true;
    s_->cv.notify_all();
    // Both flags are tested again after each task, so a task that calls Terminate ends the loop
    // and leaves later tasks in the queue until the window is destroyed.
    while (!s_->terminate && !s_->closed_by_user) {
      if (s_->tasks.empty()) {
        s_->cv.wait(lock);
        continue;
      }
      auto task = std::move(s_->tasks.front());
      s_->tasks.pop_front();
      // The mutex is not recursive, and a task may call Terminate or SetTitle, which lock it;
      // holding it here would deadlock.
      lock.unlock();
      task();
      lock.lock();
    }
    s_->seen.running = false;
    s_->cv.notify_all();
  }

  void Terminate() override {
    std::lock_guard lock(s_->mu);
    s_->CheckThread();
    s_->terminate = true;
    s_->cv.notify_all();
  }

  void Dispatch(std::function<void()> fn) override {
    std::lock_guard lock(s_->mu);
    if (s_->seen.destroyed) return;
    s_->tasks.push_back(std::move(fn));
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeBackend::State> s_;
};

}  // namespace

FakeBackend::FakeBackend() : state_(std::make_shared<State>()) {}
FakeBackend::~FakeBackend() = default;

Result<std::unique_ptr<Window>> FakeBackend::Create(const WindowOptions&) {
  std::lock_guard lock(state_->mu);
  if (fail_creation_) return Error("cannot open a window");
  state_->seen.created++;
  state_->owner = std::this_thread::get_id();
  return std::unique_ptr<Window>(std::make_unique<FakeWindow>(state_));
}

FakeBackend::Seen FakeBackend::seen() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

bool FakeBackend::WaitRunning(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // "ran", not "running": a loop that ended before the caller woke (a short
  // time-out) has still started, and the caller goes on to read what it did.
  return state_->cv.wait_for(lock, limit, [&] { return state_->seen.ran; });
}

bool FakeBackend::WaitDestroyed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->seen.destroyed; });
}

Result<json::Json> FakeBackend::Call(const std::string& name, const std::string& args_json,
                                     std::chrono::milliseconds limit) {
  // A promise can only be moved while std::function needs a copyable callable, so the task holds
  // it through a shared_ptr.
  auto outcome = std::make_shared<std::promise<Result<json::Json>>>();
  auto future = outcome->get_future();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->seen.running) return Error("window is not running");
    auto it = state_->bindings.find(name);
    if (it == state_->bindings.end()) return Error(name + " is not bound");
    // Copied under the lock, so the queued call does not depend on a map entry that a later Bind
    // of the same name overwrites.
    Binding binding = it->second;
    // The queue holds the only reference: a call still queued when the
    // window goes breaks the promise and the wait below ends.
    state_->tasks.push_back([binding, args_json, outcome = std::move(outcome)] {
      outcome->set_value(InvokeBinding(binding, args_json));
    });
    state_->cv.notify_all();
  }
  // After a time-out the task stays queued and may still run; it owns all it needs, and its result
  // is dropped.
  if (future.wait_for(limit) != std::future_status::ready) return Error("call did not return");
  try {
    return future.get();
  } catch (const std::future_error&) {
    return Error("window closed before the call ran");  // the loop ended with the call still queued
  }
}

void FakeBackend::CloseByUser() {
  std::lock_guard lock(state_->mu);
  // The flag is not reset, so a close that comes before Run makes the loop end at once, with ran
  // still set.
  state_->closed_by_user = true;
  state_->cv.notify_all();
}

}  // namespace zorv::platform::webview
