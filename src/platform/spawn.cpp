/*
 * Builds a null-terminated argv, a list of descriptor actions and a signal setup, hands them to
 * posix_spawnp, and leaves a detached thread to collect the child's exit status. The caller learns
 * whether the start succeeded, not how the helper ended.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace zorv::platform {

Status SpawnHelper(std::vector<std::string> args, HelperOutput output) {
  if (args.empty()) return Error("exec: no program named");
  std::vector<char*> argv;
  // The pointers refer into args, which this function holds by value and leaves unchanged until
  // the spawn call has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child carries out these actions in the order they were added, so its standard descriptors
  // are settled before those from 3 up are closed.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == HelperOutput::kToStandardError) {
    // Our standard output may be an answer another program reads.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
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
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno, so rc is what strerror gets.
  if (rc != 0) return Error("exec: \"" + args[0] + "\": " + std::strerror(rc));
  // Reaped in the background; when this process ends first, init does it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

}  // namespace zorv::platform
