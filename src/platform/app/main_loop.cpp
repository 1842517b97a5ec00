/*
 * Turns callbacks from any thread into GLib sources on the default main context, which run one at
 * a time on the thread inside RunApplication. The delegate's start and termination calls go
 * through the same queue. The App singleton holds the loop and delegate under its mutex for the
 * length of one run, while a delayed task's State is shared by its GLib source and the
 * ScheduledTask handle.
 */
#include "platform/app/main_loop.h"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace zorv::platform::app {

struct ScheduledTask::State {
  std::mutex mu;
  std::function<void()> fn;
  bool cancelled = false;
  guint source = 0;
};

namespace {

std::atomic<std::thread::id> g_main_thread{std::this_thread::get_id()};

struct App {
  std::mutex mu;
  GMainLoop* loop = nullptr;
  ApplicationDelegate* delegate = nullptr;
  bool terminating = false;
};

App& TheApp() {
  static App app;
  return app;
}

gboolean RunOnce(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void DeleteFn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

gboolean RunTask(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<ScheduledTask::State>*>(data);
  std::function<void()> fn;
  {
    std::lock_guard lock((*holder)->mu);
    if ((*holder)->cancelled) return G_SOURCE_REMOVE;
    (*holder)->cancelled = true;  // runs once
    // Taken out under the lock but run after its release, so fn may call Cancel on its own task
    // without a deadlock.
    fn = std::move((*holder)->fn);
  }
  if (fn) fn();
  return G_SOURCE_REMOVE;
}

void DeleteTask(gpointer data) { delete static_cast<std::shared_ptr<ScheduledTask::State>*>(data); }

}  // namespace

void ScheduledTask::Cancel() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // Also true once the task has started, which keeps the id of a finished source from being looked
  // up.
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->fn = nullptr;
  // The source may have been dispatched already; the flag covers that.
  GSource* s = g_main_context_find_source_by_id(g_main_context_default(), state_->source);
  if (s != nullptr) g_source_destroy(s);
}

void Post(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where timers and other default sources could hold a
  // posted task back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunOnce, new std::function<void()>(std::move(fn)), DeleteFn);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

ScheduledTask PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto state = std::make_shared<ScheduledTask::State>();
  state->fn = std::move(fn);
  // A negative delay becomes 0; converted to unsigned, -5 would be 4294967291 ms, about 49 days.
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count() < 0 ? 0 : delay.count()));
  g_source_set_callback(source, RunTask, new std::shared_ptr<ScheduledTask::State>(state), DeleteTask);
  {
    std::lock_guard lock(state->mu);
    state->source = g_source_attach(source, g_main_context_default());
  }
  g_source_unref(source);
  return ScheduledTask(std::move(state));
}

bool IsMainThread() { return g_main_thread.load() == std::this_thread::get_id(); }

int RunApplication(ApplicationDelegate& delegate) {
  App& app = TheApp();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(app.mu);
    app.loop = loop;
    app.delegate = &delegate;
    app.terminating = false;
  }
  g_main_thread.store(std::this_thread::get_id());
  Post([&delegate] { delegate.DidFinishLaunching(); });
  g_main_loop_run(loop);
  {
    std::lock_guard lock(app.mu);
    app.loop = nullptr;
    app.delegate = nullptr;
  }
  g_main_loop_unref(loop);
  return 0;
}

void TerminateApplication() {
  App& app = TheApp();
  {
    std::lock_guard lock(app.mu);
    // Without a running loop the request is dropped; terminating lets only the first request of a
    // run post the shutdown.
    if (app.terminating || app.loop == nullptr) return;
    app.terminating = true;
  }
  // Posted even when already on the main thread, so a request made inside DidFinishLaunching lets
  // that call return before WillTerminate runs.
  Post([] {
    App& a = TheApp();
    ApplicationDelegate* delegate;
    GMainLoop* loop;
    {
      std::lock_guard lock(a.mu);
      delegate = a.delegate;
      loop = a.loop;
    }
    if (delegate != nullptr) delegate->WillTerminate();
    if (loop != nullptr) g_main_loop_quit(loop);
  });
}

}  // namespace zorv::platform::app
