// dropsheet's composition root: the real window system, standard input and
// output, the system's random source.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "dialogs/dropsheet/dropsheet.h"
#include "dialogs/frame/embedded.h"
#include "dialogs/frame/nonce.h"
#include "platform/webview/gtk_window.h"

namespace zorv::dropsheet::page {
dialogs::EmbeddedFiles Files();
}

namespace {

zorv::Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return zorv::Error("read failed");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main() {
  using namespace zorv;
  std::signal(SIGPIPE, SIG_IGN);
  dropsheet::Environment env;
  // Nothing but the answer on standard output, and nothing of ours on
  // standard error.
  env.answer = dialogs::AnswerChannel::TakeStandardOutput(dialogs::AnswerChannel::Stray::kDiscard);
  platform::webview::GtkBackend backend("dropsheet");
  env.backend = &backend;
  env.read_input = [] { return ReadAll(0); };
  env.make_nonce = dialogs::MakeNonce;
  env.page_template = std::string(dropsheet::page::Files().front().data);
  int status = dropsheet::Run(env);
  std::fflush(nullptr);
  std::_Exit(status);
}
