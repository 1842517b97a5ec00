// Bringing another program's window back to the front on an X11 display.
//
// Everything fails softly: without a display (a Wayland-only session, no
// DISPLAY), or for a window that does not exist, the answer is false and
// nothing else happens.
#pragma once

#include <cstdint>

namespace zorv::platform::x11 {

// Asks the window manager to activate the top-level window with this X11
// id and raises it; true when the display accepted the requests.
bool RaiseWindow(std::uint64_t window_id);

}  // namespace zorv::platform::x11
