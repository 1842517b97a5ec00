// zorvagent: the signer agent, one background instance per user.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/version.h"
#include "ferrule/constants.h"
#include "platform/app/main_loop.h"
#include "platform/app/process_info.h"
#include "platform/app/signals.h"
#include "zorvagent/app_delegate.h"
#include "zorvagent/library_path_resolver.h"
#include "zorvagent/signing_server_handle.h"
#include "zorvagent/single_instance_lock.h"

int main() {
  using namespace zorv;
  // Before any thread: every thread inherits the mask, and the signals
  // then reach only the agent's signalfd.
  if (Status s = platform::app::BlockTerminationSignals(); !s) {
    std::fprintf(stderr, "zorvagent: %s\n", s.error().Message().c_str());
    return 1;
  }
  // Start-up step 3 sets ZORV_LIBRARY_PATH while threads run. Adding a
  // variable to the environment reallocates its array under any thread
  // reading it; replacing a value does not. So the variable is reserved
  // here, before any thread, and the resolver is told what it was.
  const std::string key(ferrule::Constants::EnvKeys::libraryPath);
  if (const char* v = std::getenv(key.c_str()); v != nullptr) {
    agent::LibraryPathResolver::setStartupOverride(std::string(v));
  } else {
    agent::LibraryPathResolver::setStartupOverride(std::nullopt);
    ::setenv(key.c_str(), "", 0);
  }
  platform::app::SetMainBundle({std::string(ferrule::Constants::zorvagentBundleID), "Brightseal Vuroriz Signer Agent",
                                std::string(kVersion), std::string(kVersion)});

  int lockFd = -1;
  switch (agent::tryAcquireSingleInstanceLock(agent::defaultLockFilePath(), lockFd)) {
    case agent::LockOutcome::acquired: break;
    case agent::LockOutcome::heldElsewhere: return 0;
    case agent::LockOutcome::failed: return 1;
  }
  // Lives as long as the process; shutdown ends it with _exit.
  static agent::AppDelegate* appDelegate = new agent::AppDelegate(agent::signingServer());
  return platform::app::RunApplication(*appDelegate);
}
