#include "platform/app/alert.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/process_info.h"
#include "platform/notify/notify.h"

extern char** environ;

namespace zorv::platform::app {
namespace {

std::string OneLine(std::string_view text) {
  std::string out;
  bool in_break = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!in_break && !out.empty()) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string AppName() {
  BundleInfo b = MainBundle();
  if (b.name && !b.name->empty()) return *b.name;
  return program_invocation_short_name;
}

bool StartNotifySend(const std::string& app, std::string_view title, std::string_view message) {
  std::vector<std::string> args = {"notify-send", "--urgency=critical", "--app-name=" + app, "--",
                                   std::string(title), std::string(message)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Nothing of ours (locks, listening sockets) goes to the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "notify-send", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Reaped in the background; when the process ends first, init does it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

bool ShowCriticalAlert(std::string_view title, std::string_view message) {
  std::string line = "CRITICAL: " + OneLine(title) + ": " + OneLine(message);
  ::syslog(LOG_USER | LOG_CRIT, "%s", line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (!notify::SessionBusAddress()) return false;
  return StartNotifySend(AppName(), title, message);
}

}  // namespace zorv::platform::app
