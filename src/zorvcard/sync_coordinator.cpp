/*
 * Keeps signing threads back while the agent runs a certificate sync, up to a limit. The notice
 * observer feeds handleSyncStateChanged, which updates two flags and releases semaphores;
 * waitForSyncCompletion reads the same flags and parks its caller on a semaphore of its own. Flags
 * and waiter lists are touched only inside stateQueue_ blocks, while the sleeping happens outside
 * them, since a thread asleep on the queue would keep out the very notice that should wake it.
 */
#include "zorvcard/sync_coordinator.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "ferrule/constants.h"
#include "ferrule/logger.h"

namespace zorv::zorvcard {
namespace {

constexpr auto kModule = ferrule::Logger::Module::tokenSession;
namespace Notifications = ferrule::Constants::Notifications;

ferrule::Logger& fileLog() { return *ferrule::Logger::shared(); }

// 30 → "30.0": at least one decimal.
std::string seconds(double s) {
  std::string t = fmt::format("{}", s);
  // The "e" test leaves an exponent form such as 1e+20 alone, and 2.5 already has its point.
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

// False means the limit ran out. A release that came before this call stays in the semaphore's
// count, so the wait then returns at once.
bool waitOn(const std::shared_ptr<std::binary_semaphore>& sem, double limit) {
  return sem->try_acquire_for(std::chrono::duration<double>(limit));
}

}  // namespace

std::optional<std::string> syncNoticeStatus(const std::optional<std::string>& payload) {
  if (!payload) return std::nullopt;
  // With exceptions switched off, malformed text yields a discarded value instead of a throw into
  // the notice handler.
  nlohmann::json info = nlohmann::json::parse(*payload, nullptr, false);
  if (info.is_discarded() || !info.is_object()) return std::nullopt;
  auto it = info.find("status");
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

SyncCoordinator& SyncCoordinator::shared() {
  // Never destroyed: notices and signatures may still arrive while the
  // process ends.
  static SyncCoordinator* instance = new SyncCoordinator();
  return *instance;
}

SyncCoordinator::SyncCoordinator()
    : logger_(std::string(ferrule::Constants::tokenID), "sync-coordinator"),
      stateQueue_("com.velkor.zorv.synccoordinator") {
  // Started in the constructor body, where queue, flags and lists already exist, so the handler
  // finds them ready however early a notice comes.
  auto observer = platform::notify::Observer::Start(
      std::string(Notifications::syncStateChanged),
      [this](std::optional<std::string> payload) { handleSyncStateChanged(payload); });
  if (observer.ok()) {
    observer_ = std::move(*observer);
    fileLog().debug("  Registered for notification: " + std::string(Notifications::syncStateChanged), kModule);
  } else {
    fileLog().warning("Cannot listen for sync notifications: " + observer.error().Message(), kModule);
  }
  fileLog().info("SyncCoordinator initialized", kModule);
  logger_.info("🔄 SyncCoordinator initialized, listening for sync notifications");
}

SyncCoordinator::~SyncCoordinator() { shutdown(); }

// Compares pointers, so just this waiter goes; a list already cleared by a notice is left as it
// is.
void SyncCoordinator::remove(std::vector<Waiter>& list, const Waiter& w) {
  list.erase(std::remove(list.begin(), list.end(), w), list.end());
}

void SyncCoordinator::handleSyncStateChanged(const std::optional<std::string>& payload) {
  std::optional<std::string> status = syncNoticeStatus(payload);
  if (!status) {
    fileLog().warning("Received sync notification without valid status", kModule);
    return;
  }
  stateQueue_.sync([&] {
    hasReceivedNotification_ = true;
    bool was = isSyncing_;
    isSyncing_ = *status == "syncing";
    const char* wasText = was ? "true" : "false";
    fileLog().info(fmt::format("Sync state changed: {} (was syncing: {})", *status, wasText), kModule);
    logger_.info(fmt::format("🔄 Sync state: {} (was syncing: {})", *status, wasText));
    // Any valid status answers the first-notice probe, even "syncing"; the woken thread reads the
    // flag to learn which it was.
    for (auto& w : initialNotificationWaiters_) w->release();
    // Cleared in the same block as the release, so nothing releases a semaphore twice: a
    // binary_semaphore must not go above one.
    initialNotificationWaiters_.clear();
    // Only the change from syncing to not syncing frees these: after "syncing", a first "done"
    // releases them, and a second one finds was already false.
    if (was && !isSyncing_) {
      for (auto& w : syncCompletionWaiters_) w->release();
      syncCompletionWaiters_.clear();
    }
  });
}

// timeout limits only the wait for a running sync. The probe has its own limit before that, so a
// call can block for the sum of both.
bool SyncCoordinator::waitForSyncCompletion(double timeout) {
  auto& log = fileLog();
  log.info("waitForSyncCompletion() - checking sync state", kModule);
  enum class Seen { idle, syncing, nothing };
  Waiter waiter = std::make_shared<std::binary_semaphore>(0);
  // Each wait reads the state and registers its waiter in one block, so
  // that no notice falls between the two.
  Seen seen = stateQueue_.sync([&] {
    if (hasReceivedNotification_ && !isSyncing_) return Seen::idle;
    if (hasReceivedNotification_) return Seen::syncing;
    initialNotificationWaiters_.push_back(waiter);
    return Seen::nothing;
  });
  if (seen == Seen::idle) {
    log.info("  ✓ Not syncing, proceeding immediately", kModule);
    logger_.info("✅ Sync not in progress, proceeding with signing");
    return true;
  }
  if (seen == Seen::syncing) return waitForCompletion(timeout);

  log.info("  ⚠ No notification received yet, waiting briefly...", kModule);
  logger_.info("⏳ Unknown sync state, waiting briefly...");
  bool released = waitOn(waiter, Notifications::initialStateTimeout);
  // Matters after a timeout, when the waiter is still listed; after a release the list was already
  // cleared.
  stateQueue_.sync([&] { remove(initialNotificationWaiters_, waiter); });
  if (released) {
    bool syncing = stateQueue_.sync([&] { return isSyncing_; });
    if (!syncing) {
      log.info("  ✓ Received notification, not syncing", kModule);
      return true;
    }
  } else {
    // A notice can slip in between the end of the probe and this block, so both flags are read
    // again, together.
    auto [received, syncing] = stateQueue_.sync([&] { return std::pair(hasReceivedNotification_, isSyncing_); });
    if (!syncing) {
      log.info(std::string("  ✓ No notification") + (received ? " (not syncing)" : "") + ", assuming idle (proceeding)",
               kModule);
      logger_.info("✅ No sync notification received, assuming idle");
      return true;
    }
    log.info("  ⚠ Race detected: sync active after probe timeout, waiting for completion", kModule);
  }
  return waitForCompletion(timeout);
}

// The sync wait once a running sync is known, the state read and the
// waiter registered in one block: a sync that ended meanwhile answers at
// once.
bool SyncCoordinator::waitForCompletion(double timeout) {
  auto& log = fileLog();
  log.info("  ⏳ Sync in progress, waiting up to " + seconds(timeout) + "s...", kModule);
  logger_.info(fmt::format("⏳ Sync in progress, waiting up to {:.0f}s...", timeout));
  Waiter waiter = std::make_shared<std::binary_semaphore>(0);
  bool registered = stateQueue_.sync([&] {
    if (!isSyncing_) return false;
    syncCompletionWaiters_.push_back(waiter);
    return true;
  });
  // If the sync ended before registration, nobody would release this waiter, so the wait is
  // skipped.
  bool released = !registered || waitOn(waiter, timeout);
  if (registered) stateQueue_.sync([&] { remove(syncCompletionWaiters_, waiter); });
  if (released) {
    log.info("  ✓ Sync completed, proceeding with signing", kModule);
    logger_.info("✅ Sync completed, proceeding with signing");
    return true;
  }
  log.warning("  ⚠ Sync timeout after " + seconds(timeout) + "s, proceeding anyway", kModule);
  logger_.info(fmt::format("⚠️ Sync timeout after {:.0f}s, proceeding with signing anyway", timeout));
  return false;
}

bool SyncCoordinator::isSyncing() {
  return stateQueue_.sync([&] { return isSyncing_; });
}

bool SyncCoordinator::hasReceivedNotification() {
  return stateQueue_.sync([&] { return hasReceivedNotification_; });
}

// Reads both flags in one block; two separate getter calls could mix two moments.
bool SyncCoordinator::canProceedImmediately() {
  return stateQueue_.sync([&] { return hasReceivedNotification_ && !isSyncing_; });
}

void SyncCoordinator::shutdown() {
  // Destroying the observer waits for a running handler, which takes the
  // queue: never while holding it.
  bool wasListening = observer_ != nullptr;
  observer_.reset();
  // With the observer gone no notice can wake these threads, so they are released here instead of
  // sleeping out their limits.
  stateQueue_.sync([&] {
    for (auto& w : initialNotificationWaiters_) w->release();
    for (auto& w : syncCompletionWaiters_) w->release();
    initialNotificationWaiters_.clear();
    syncCompletionWaiters_.clear();
  });
  // Silent on a repeated call, such as the destructor's after an explicit shutdown.
  if (wasListening) {
    fileLog().info("SyncCoordinator shut down", kModule);
    logger_.info("🔄 SyncCoordinator shut down — notification observer removed");
  }
}

}  // namespace zorv::zorvcard
