// loginsheet's composition root: the real window system, the user's
// browser, the X11 display, standard input, output and error.
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "dialogs/loginsheet/loginsheet.h"
#include "platform/browser.h"
#include "platform/webview/gtk_window.h"
#include "platform/x11/refocus.h"

namespace {

zorv::Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return zorv::Error(std::string("read /dev/stdin: ") + std::strerror(errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorv;
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  loginsheet::Environment env;
  env.answer = dialogs::AnswerChannel::TakeStandardOutput(dialogs::AnswerChannel::Stray::kToStandardError);
  platform::webview::GtkBackend backend("loginsheet");
  env.backend = &backend;
  env.log = dialogs::StandardErrorLines();
  env.getenv = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  env.read_input = [] { return ReadAll(0); };
  env.open_browser = platform::OpenURL;
  env.frontmost_app = platform::x11::ActiveWindowClass;
  env.refocus_app = platform::x11::RaiseWindowOfClass;
  int status = loginsheet::Run(std::vector<std::string>(argv, argv + argc), env);
  // Worker threads of the page server may still sit on idle connections:
  // end without waiting for them.
  std::fflush(nullptr);
  std::_Exit(status);
}
