/*
 * Makes sure that one agent runs per lock file, by holding an exclusive flock on it. The outcome
 * tells the caller whether to run, to leave quietly as a duplicate, or to give up on an error. The
 * process id in the file serves messages only; the kernel's lock decides, and it goes away with
 * the process, so a file left behind does not block the next start.
 */
#include "zorvagent/single_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/file.h"
#include "common/text.h"
#include "ferrule/constants.h"
#include "platform/syslog/system_log.h"

namespace zorv::agent {

namespace {

namespace Constants = ferrule::Constants;

void console(const std::string& message) {
  static const platform::syslog::SystemLog log(std::string(Constants::zorvagentBundleID),
                                               std::string(Constants::LogCategories::app));
  const std::string line = "Brightseal Vuroriz Signer Agent: " + message;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  log.notice(line);
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::string defaultLockFilePath() {
  return Constants::homeDirectory() + "/" + std::string(Constants::FilePaths::scrivaneDir) + "/" +
         std::string(Constants::FilePaths::ctkSubdir) + "/zorvagent.lock";
}

LockOutcome tryAcquireSingleInstanceLock(const std::string& lockFilePath, int& lockFd) {
  lockFd = -1;
  const std::string dir = std::filesystem::path(lockFilePath).parent_path().string();
  // Only a warning, since the open below fails by itself if the directory is really unusable.
  if (Status made = MakePrivateDirs(dir); !made.ok()) {
    console("Warning - failed to create lock directory at " + dir + ": " + made.error().Message());
  }

  // Opened without O_TRUNC, because a running holder's process id must stay readable for the
  // duplicate's message.
  int fd = ::open(lockFilePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    console("CRITICAL - Failed to open lock file at " + lockFilePath + ", errno=" + std::to_string(err) + " (" +
            errnoText(err) + ")");
    console("This indicates permission issues or filesystem problems.");
    console("REFUSING to start without lock (could cause multiple instances).");
    return LockOutcome::failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, or a shorter id would leave old digits: "99\n" over "12345\n" would read
    // "99\n45\n".
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 ||
        ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
      // The lock holds; only the id for a later duplicate is missing.
      console("Warning - failed to write the process id into " + lockFilePath);
    }
    console("Acquired single instance lock (PID " + std::to_string(::getpid()) + ")");
    // The descriptor must stay open, as closing it would release the lock.
    lockFd = fd;
    return LockOutcome::acquired;
  }
  int err = errno;
  if (err == EWOULDBLOCK) {
    char buf[32] = {};
    ssize_t n = -1;
    // Reads at most 31 of the 32 zeroed bytes, so buf always ends in a zero.
    if (::lseek(fd, 0, SEEK_SET) == 0) n = ::read(fd, buf, 31);
    ::close(fd);
    std::string other = n > 0 ? std::string(buf) : std::string();
    other = std::string(TrimSpace(other));
    if (n <= 0) other = "unknown";
    console("Another instance (PID " + other + ") is already running. Exiting duplicate (PID " +
            std::to_string(::getpid()) + ").");
    return LockOutcome::heldElsewhere;
  }
  console("CRITICAL - flock failed with errno=" + std::to_string(err) + " (" + errnoText(err) + ")");
  console("REFUSING to start without lock (could cause multiple instances).");
  ::close(fd);
  return LockOutcome::failed;
}

}  // namespace zorv::agent
