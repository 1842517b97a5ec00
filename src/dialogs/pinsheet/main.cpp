// pinsheet's composition root: the real window system, standard error,
// standard output, the environment and the clock.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "dialogs/pinsheet/pinsheet.h"
#include "platform/webview/gtk_window.h"
#include "platform/x11/refocus.h"

namespace zorv::pinsheet::ui {
dialogs::EmbeddedFiles Files();
}
namespace zorv::pinsheet::keys {
dialogs::EmbeddedFiles Files();
}

int main(int argc, char** argv) {
  using namespace zorv;
  // A caller that stops reading gets "failed to write", not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  pinsheet::Environment env;
  env.answer = dialogs::AnswerChannel::TakeStandardOutput(dialogs::AnswerChannel::Stray::kToStandardError);
  platform::webview::GtkBackend backend("pinsheet");
  env.backend = &backend;
  env.log = dialogs::StandardErrorLines();
  env.getenv = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  env.raise_window = [](std::uint64_t id) { return platform::x11::RaiseWindow(id); };
  env.ui = pinsheet::ui::Files();
  env.startup_script = std::string(pinsheet::keys::Files().front().data);
  env.now_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  env.pid = static_cast<int>(::getpid());
  int status = pinsheet::Run(std::vector<std::string>(argv, argv + argc), env);
  // Worker threads of the page server may still sit on idle connections:
  // end without waiting for them.
  std::fflush(nullptr);
  std::_Exit(status);
}
