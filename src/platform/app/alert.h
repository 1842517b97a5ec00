// The critical alert of a program that has no windows.
#pragma once

#include <string_view>

namespace zorv::platform::app {

// Never waits for anyone: writes "CRITICAL: <title>: <message>" (line
// breaks as blanks) to the system log and to standard error, and, when a
// session bus is reachable, hands a notification of critical urgency to
// the desktop through libnotify's notify-send, started detached so that
// neither a slow notification service nor this process ending holds it up.
// True when notify-send was started.
bool ShowCriticalAlert(std::string_view title, std::string_view message);

}  // namespace zorv::platform::app
