#include "platform/x11/refocus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib names its return type with a macro that hides ours.
#undef Status

#include <mutex>
#include <vector>

namespace zorv::platform::x11 {
namespace {

// Xlib reports protocol errors through one process-wide handler; it is
// swapped only around our own requests, under this lock.
std::mutex g_error_mu;
bool g_error_seen = false;

int RecordError(Display*, XErrorEvent*) {
  g_error_seen = true;
  return 0;
}

// One connection with our error handler for the life of a request.
class Connection {
 public:
  Connection() : lock_(g_error_mu) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    g_error_seen = false;
    previous_ = XSetErrorHandler(RecordError);
  }
  ~Connection() {
    if (display_ == nullptr) return;
    XSync(display_, False);
    XSetErrorHandler(previous_);
    XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }

 private:
  std::lock_guard<std::mutex> lock_;
  Display* display_ = nullptr;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

// The window ids of a root property of type WINDOW.
std::vector<::Window> RootWindows(Display* d, const char* property) {
  std::vector<::Window> out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, property, False), 0, 4096, False, XA_WINDOW,
                         &actual, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    auto* ids = reinterpret_cast<unsigned long*>(data);
    out.assign(ids, ids + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::string ClassOf(Display* d, ::Window w) {
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) == 0) return {};
  std::string name = hint.res_class != nullptr ? hint.res_class : "";
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return name;
}

bool Activate(Display* display, ::Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0 || g_error_seen) return false;
  // The window manager decides about focus: ask it through
  // _NET_ACTIVE_WINDOW (source 2: a pager or tool acting for the user).
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XMapRaised(display, window);
  XSync(display, False);
  return !g_error_seen;
}

}  // namespace

bool RaiseWindow(std::uint64_t window_id) {
  if (window_id == 0) return false;
  Connection c;
  if (c.get() == nullptr) return false;
  return Activate(c.get(), static_cast<::Window>(window_id));
}

Result<std::string> ActiveWindowClass() {
  Connection c;
  if (c.get() == nullptr) return Error("no X11 display");
  auto active = RootWindows(c.get(), "_NET_ACTIVE_WINDOW");
  if (active.empty() || active.front() == None) return Error("no active window");
  std::string name = ClassOf(c.get(), active.front());
  if (g_error_seen || name.empty()) return Error("the active window has no class name");
  return name;
}

Status RaiseWindowOfClass(const std::string& class_name) {
  Connection c;
  if (c.get() == nullptr) return Error("no X11 display");
  auto clients = RootWindows(c.get(), "_NET_CLIENT_LIST");
  // The list runs in mapping order: the newest window of the class is last.
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    g_error_seen = false;
    if (ClassOf(c.get(), *it) != class_name || g_error_seen) continue;
    if (Activate(c.get(), *it)) return Ok();
    return Error("the window manager refused the request");
  }
  return Error("no window of class " + class_name);
}

}  // namespace zorv::platform::x11
