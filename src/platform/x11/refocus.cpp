#include "platform/x11/refocus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <mutex>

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

}  // namespace

bool RaiseWindow(std::uint64_t window_id) {
  if (window_id == 0) return false;
  std::lock_guard lock(g_error_mu);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  g_error_seen = false;
  auto previous = XSetErrorHandler(RecordError);
  Window window = static_cast<Window>(window_id);

  XWindowAttributes attributes;
  bool ok = XGetWindowAttributes(display, window, &attributes) != 0 && !g_error_seen;
  if (ok) {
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
    ok = !g_error_seen;
  }
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return ok;
}

}  // namespace zorv::platform::x11
