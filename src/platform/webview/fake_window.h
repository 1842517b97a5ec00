// A window backend without a window system, for tests of the dialog
// programs: the test plays the page and the user from its own thread while
// the program runs the loop as it would with a real window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/webview/window.h"

namespace zorv::platform::webview {

class FakeBackend : public Backend {
 public:
  // What the program did with its window, as the test sees it.
  struct Seen {
    int created = 0;
    std::string title;
    int width = 0;
    int height = 0;
    bool fixed_size = false;
    std::vector<std::string> startup_scripts;
    std::vector<std::string> bound;  // names, in binding order
    std::vector<std::string> urls;
    bool running = false;
    bool ran = false;
    bool destroyed = false;
    // Calls other than Dispatch made from a thread that is not the
    // window's own (the loop's, or the creator's before the loop).
    int foreign_thread_calls = 0;
  };

  FakeBackend();
  ~FakeBackend() override;

  void FailCreation() { fail_creation_ = true; }
  Result<std::unique_ptr<Window>> Create(const WindowOptions& options) override;

  Seen seen() const;
  // Waits until the program's loop has started (it may have ended since);
  // false at the time limit.
  bool WaitRunning(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until the window has been destroyed.
  bool WaitDestroyed(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Calls a bound function from the page, on the window's thread; the
  // error "window is not running" when there is no loop to run it.
  Result<json::Json> Call(const std::string& name, const std::string& args_json,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The user closes the window with the window manager's close button.
  void CloseByUser();

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool fail_creation_ = false;
};

}  // namespace zorv::platform::webview
