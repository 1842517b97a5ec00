// Lets a signature wait while the agent synchronises certificates into the
// token configuration. The agent's notices ("syncing" when a sync starts,
// anything else when it ends) are the only source; the sync-state file is
// never read. Waiting is best effort: the answer only says whether the wait
// ended cleanly, and the caller signs either way.
#pragma once

#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/dispatch/serial_queue.h"
#include "platform/notify/notify.h"
#include "platform/syslog/system_log.h"

namespace zorv::zorvcard {

// The "status" text of a notice's user information (JSON text), or none
// when there is none, it is not an object, or the status is not a text.
std::optional<std::string> syncNoticeStatus(const std::optional<std::string>& payload);

class SyncCoordinator {
 public:
  // The process's one coordinator, listening from its first use on; it
  // lives until the process ends.
  static SyncCoordinator& shared();

  // Starts listening for the agent's notices (without a session bus it
  // hears none, and every wait is the first-notice probe).
  SyncCoordinator();
  ~SyncCoordinator();
  SyncCoordinator(const SyncCoordinator&) = delete;
  SyncCoordinator& operator=(const SyncCoordinator&) = delete;

  // True when signing may go on at once or a running sync ended within
  // timeout seconds; false when the limit passed during a sync. Until the
  // first notice of the process, probes up to 2 s for one.
  bool waitForSyncCompletion(double timeout);

  bool isSyncing();
  bool hasReceivedNotification();
  bool canProceedImmediately();

  // Stops listening and releases every waiter.
  void shutdown();

  // A notice's user information as JSON text, or none.
  void handleSyncStateChanged(const std::optional<std::string>& payload);

 private:
  using Waiter = std::shared_ptr<std::binary_semaphore>;
  static void remove(std::vector<Waiter>& list, const Waiter& w);
  bool waitForCompletion(double timeout);

  platform::syslog::SystemLog logger_;
  platform::dispatch::SerialQueue stateQueue_;
  // Guarded by stateQueue_.
  bool isSyncing_ = false;
  bool hasReceivedNotification_ = false;
  std::vector<Waiter> initialNotificationWaiters_;
  std::vector<Waiter> syncCompletionWaiters_;

  std::unique_ptr<platform::notify::Observer> observer_;
};

}  // namespace zorv::zorvcard
