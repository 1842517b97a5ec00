// Bringing another program's window back to the front on an X11 display.
//
// Everything fails softly: without a display (a Wayland-only session, no
// DISPLAY), or for a window that does not exist, the answer is a failure
// and nothing else happens.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace zorv::platform::x11 {

// Asks the window manager to activate the top-level window with this X11
// id and raises it; true when the display accepted the requests.
bool RaiseWindow(std::uint64_t window_id);

// The class name (the second part of WM_CLASS) of the window the window
// manager reports as active: which application the user is in.
Result<std::string> ActiveWindowClass();

// Activates and raises the most recently mapped top-level window whose
// class name is `class_name`.
Status RaiseWindowOfClass(const std::string& class_name);

}  // namespace zorv::platform::x11
