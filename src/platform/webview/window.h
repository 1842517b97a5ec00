// A native window whose whole content is one web page, and the few
// operations the dialog programs use on it.
//
// Threads: everything but Dispatch must be called on the thread that runs
// the window (the program's main thread). Dispatch may be called from any
// thread while the window exists; it is how other threads end the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace zorv::platform::webview {

// The type a bound function declares for each of its parameters.
enum class ParamType { kString, kInt, kBool };

// A function the page can call by name. It runs on the window's thread with
// arguments already checked against `params`; an error rejects the page's
// promise with its text, a value resolves it.
struct Binding {
  std::vector<ParamType> params;
  std::function<Result<json::Json>(const json::Json& args)> fn;
};

// Checks a call's arguments (the JSON text of an array) against the
// binding's parameters and runs it. Shared by every backend, so that each
// one rejects the same calls with the same texts.
Result<json::Json> InvokeBinding(const Binding& binding, const std::string& args_json);

struct WindowOptions {
  bool developer_tools = false;
};

class Window {
 public:
  virtual ~Window() = default;  // destroys the window

  virtual void SetTitle(const std::string& title) = 0;
  // Width and height in logical pixels; the user cannot resize the window.
  virtual void SetFixedSize(int width, int height) = 0;
  // Runs in every page before the page's own scripts.
  virtual void AddStartupScript(const std::string& script) = 0;
  // Makes window.<name>(...) callable from the page; the call returns a
  // promise.
  virtual void Bind(const std::string& name, Binding binding) = 0;
  virtual void Navigate(const std::string& url) = 0;
  // Runs the event loop until Terminate or until the user closes the
  // window.
  virtual void Run() = 0;
  virtual void Terminate() = 0;
  // Queues fn to run on the window's thread.
  virtual void Dispatch(std::function<void()> fn) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // One window; fails when the windowing system cannot be reached.
  virtual Result<std::unique_ptr<Window>> Create(const WindowOptions& options) = 0;
};

}  // namespace zorv::platform::webview
