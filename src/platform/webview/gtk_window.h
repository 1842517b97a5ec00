// The window backend over GTK 3 and WebKitGTK 4.1: X11 or Wayland, as GTK
// chooses from the session.
#pragma once

#include "platform/webview/window.h"

namespace zorv::platform::webview {

class GtkBackend : public Backend {
 public:
  // app_name names the program to the window system (its WM_CLASS).
  explicit GtkBackend(std::string app_name) : app_name_(std::move(app_name)) {}
  // The first call initialises GTK on the calling thread, which must be the
  // thread that runs the window; it fails when no display can be opened.
  Result<std::unique_ptr<Window>> Create(const WindowOptions& options) override;

 private:
  std::string app_name_;
};

}  // namespace zorv::platform::webview
