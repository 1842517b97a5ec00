// zorvagent: the signer agent, one background instance per user.
#include <cstdio>
#include <string>

#include "common/version.h"
#include "ferrule/constants.h"
#include "platform/app/main_loop.h"
#include "platform/app/process_info.h"
#include "platform/app/signals.h"
#include "zorvagent/app_delegate.h"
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
