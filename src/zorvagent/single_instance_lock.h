// The agent's single-instance lock: an exclusive flock on a file that holds
// the holder's process id.
#pragma once

#include <string>

namespace zorv::agent {

enum class LockOutcome {
  acquired,
  // Another instance holds the lock: nothing to do, not a failure.
  heldElsewhere,
  // The lock could not be taken for another reason.
  failed,
};

// ~/.scrivane/helper/ctk/zorvagent.lock
std::string defaultLockFilePath();

// On acquired the descriptor stays open (close-on-exec) for the life of the
// process; lockFd receives it, -1 otherwise. Lines go to standard error and
// the system log.
LockOutcome tryAcquireSingleInstanceLock(const std::string& lockFilePath, int& lockFd);

}  // namespace zorv::agent
