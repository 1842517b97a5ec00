// What the dialog programs' tests share: a pipe that stands in for standard
// output, a program run on its own thread, and the page URL taken apart.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <string>
#include <thread>

namespace zorv::dialogs::testing {

// The read end collects what the program writes as its answer.
class OutputPipe {
 public:
  OutputPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~OutputPipe() {
    CloseWriter();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  int writer() const { return fds_[1]; }
  void CloseWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Everything written, once the writer is closed.
  std::string ReadAll() {
    CloseWriter();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

// "http://127.0.0.1:PORT/...?...n=NONCE..." → port and nonce.
struct PageUrl {
  int port = 0;
  std::string nonce;
  std::string t;
};

inline PageUrl ParsePageUrl(const std::string& url) {
  PageUrl u;
  std::smatch m;
  if (std::regex_search(url, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/)"))) u.port = std::stoi(m[1]);
  if (std::regex_search(url, m, std::regex(R"([?&]n=([^&]*))"))) u.nonce = m[1];
  if (std::regex_search(url, m, std::regex(R"([?&]t=([^&]*))"))) u.t = m[1];
  return u;
}

}  // namespace zorv::dialogs::testing
