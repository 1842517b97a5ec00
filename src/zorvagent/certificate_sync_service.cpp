/*
 * Keeps the token's certificates in step with those of the PKCS#11 module. Start-up polls for the
 * token driver, then queues a first run on the work queue; once that run ends, well or badly, a
 * timer queues the later ones. A run fetches the certificates, hands them to the token and records
 * its state through the sync state manager. stateMutex guards the flags and the timer shared by
 * runs, ticks and stop. Queued callbacks hold weak pointers, so the service must be owned by a
 * shared_ptr.
 */
#include "zorvagent/certificate_sync_service.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ferrule/certificate_loader.h"
#include "ferrule/config.h"
#include "ferrule/constants.h"
#include "ferrule/logger.h"
#include "platform/app/main_loop.h"
#include "platform/syslog/system_log.h"
#include "zorvagent/token_certificate_converter.h"

namespace zorv::agent {

namespace {

namespace Constants = ferrule::Constants;
using ferrule::Logger;
constexpr Logger::Module kModule = Logger::Module::syncService;

// Built on first use, which C++ makes safe when several threads arrive together, and then kept for
// the rest of the process.
const platform::syslog::SystemLog& osLog() {
  static const platform::syslog::SystemLog log(std::string(Constants::zorvagentBundleID),
                                               std::string(Constants::LogCategories::sync));
  return log;
}

Logger& fileLog() { return *Logger::shared(); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string wholeSeconds(double s) { return std::to_string(static_cast<long long>(s)); }

}  // namespace

// Rounds to one decimal, so 9.5 gives "9.5" and 10 gives "10.0". A text longer than 31 characters
// would be cut to fit the buffer.
std::string oneDecimal(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

// Accepts the text only as a whole: "60" gives 60, "1.5" gives 1.5 and "1e3" gives 1000, while
// "60s", " 60", "0" and "-5" fall back to 300. Falling back instead of failing means a bad setting
// cannot keep the agent from starting.
double parseSyncInterval(const char* text) {
  constexpr double kDefault = 300;
  if (text == nullptr || *text == '\0') return kDefault;
  // strtod skips leading blanks, which the whole-text rule refuses.
  if (std::isspace(static_cast<unsigned char>(*text))) return kDefault;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // An end pointer still at the start means no number was found; one short of the terminator means
  // text is left over, as the "s" in "60s". Overflow such as "1e999" passes here as infinity and
  // is refused by the next check.
  if (end == text || *end != '\0') return kDefault;
  // 0 would spin the timer; negative, infinite and NaN intervals mean nothing.
  if (!std::isfinite(v) || v <= 0) return kDefault;
  // Beyond what the log's whole seconds can show.
  if (v > 9.2e18) return kDefault;
  return v;
}

// The cause's text is copied into the message, so the error stays usable after the caught
// exception is gone. The other factories with a cause work the same way.
SyncError SyncError::zorvFetchFailed(const std::exception& cause) {
  return {Kind::zorvFetchFailed, std::string("Failed to fetch certificates from ZORV: ") + cause.what()};
}
SyncError SyncError::keychainWriteFailed(std::int32_t status) {
  return {Kind::keychainWriteFailed, "Keychain write failed with status: " + std::to_string(status) + " (Unknown)"};
}
SyncError SyncError::tokenSyncFailed(const std::exception& cause) {
  return {Kind::tokenSyncFailed, std::string("Failed to sync certificates to token: ") + cause.what()};
}
SyncError SyncError::configurationError(const std::string& text) {
  return {Kind::configurationError, "Configuration error: " + text};
}
SyncError SyncError::libraryNotFound(const std::string& path) {
  return {Kind::libraryNotFound, "PKCS#11 library not found at: " + path};
}
SyncError SyncError::unknown(const std::exception& cause) {
  return {Kind::unknown, std::string("Unknown sync error: ") + cause.what()};
}

// The switch has no default, so a compiler can warn when a new kind lacks a suggestion. The empty
// text after it answers values outside the listed kinds.
std::string SyncError::recoverySuggestion() const {
  switch (kind_) {
    case Kind::zorvFetchFailed:
      return "Check network connectivity and ensure the PKCS#11 library is properly configured.";
    case Kind::keychainWriteFailed:
      return "Ensure the app has keychain access permissions in System Settings > Privacy & Security.";
    case Kind::tokenSyncFailed: return "Verify the CryptoTokenKit extension is installed and approved in System Settings.";
    case Kind::configurationError: return "Check the ZORV configuration file at ~/.scrivane/";
    case Kind::libraryNotFound: return "Install the ZORV PKCS#11 library using the Velkor installer.";
    case Kind::unknown: return "Try restarting the application. If the problem persists, contact Velkor support.";
  }
  return "";
}

// Connects the service to the real token converter, main loop and state manager. fetchCertificates
// is not filled in here; while it is empty, fetchCertificatesFromZORV uses the certificate loader.
CertificateSyncService::Parts CertificateSyncService::defaultParts() {
  Parts p;
  p.driverRegistered = [] { return TokenCertificateConverter::isDriverRegistered(); };
  p.syncToToken = [](const std::vector<ferrule::Certificate>& certs) {
    TokenCertificateConverter::syncCertificatesToToken(certs);
  };
  p.scheduleCheck = [](std::chrono::milliseconds delay, std::function<void()> fn) {
    platform::app::PostAfter(delay, std::move(fn));
  };
  p.syncState = &SyncStateManager::shared();
  return p;
}

// Services must be made here: polling and ticks call weak_from_this, which yields an empty pointer
// for an object no shared_ptr owns, and their callbacks would then do nothing.
std::shared_ptr<CertificateSyncService> CertificateSyncService::make(SyncConfiguration config, Parts parts) {
  return std::shared_ptr<CertificateSyncService>(new CertificateSyncService(config, std::move(parts)));
}

CertificateSyncService::CertificateSyncService(SyncConfiguration cfg, Parts p)
    : kLogSeparator(repeat("═", 47)),
      config(cfg),
      parts(std::move(p)),
      syncWorkQueue("com.velkor.zorv.syncservice.work") {
  // After this line the state manager is never null, so the runs use it without a check.
  if (parts.syncState == nullptr) parts.syncState = &SyncStateManager::shared();
  // Done in the constructor, before any run can call beginSync, so the reset cannot wipe out the
  // state of a run of this service.
  parts.syncState->resetStateOnStartup();
}

CertificateSyncService::~CertificateSyncService() {
  std::lock_guard lock(stateMutex);
  // A callback that has already left the timer is harmless to the dying object: its weak pointer
  // no longer locks.
  syncDispatchTimer.cancel();
}

bool CertificateSyncService::isSyncing() {
  std::lock_guard lock(stateMutex);
  return syncing;
}

bool CertificateSyncService::hasTimer() {
  std::lock_guard lock(stateMutex);
  return timerActive;
}

// Up to 20 checks half a second apart: the first at once, the last about 19 * 0.5 = 9.5 seconds
// later.
void CertificateSyncService::startPeriodicSync() { startPeriodicSync(20, 0.5); }

void CertificateSyncService::startPeriodicSync(int maxAttempts, double interval) {
  osLog().info("Starting sync service (interval after first sync: " + wholeSeconds(config.syncInterval) + "s)");
  fileLog().info("Polling for CTK driver '" + std::string(Constants::tokenID) + "' (max wait: " +
                     oneDecimal(maxAttempts * interval) + "s)...",
                 kModule);
  osLog().info("Polling for CTK driver registration");
  pollForCTKDriver(1, maxAttempts, interval);
}

// Each call makes one check and either queues the first run or schedules the next call, so no
// thread is blocked while waiting. Attempts count from 1, and the elapsed time is worked out, not
// measured: attempt 5 at 0.5 seconds shows 2.0. A stop is not noticed here; performSync checks for
// it when the queued run begins.
void CertificateSyncService::pollForCTKDriver(int attempt, int maxAttempts, double interval) {
  const std::string id(Constants::tokenID);
  const std::string elapsed = oneDecimal((attempt - 1) * interval);
  std::weak_ptr<CertificateSyncService> weak = weak_from_this();
  // The lambda uses this only while the method itself runs; the queued work gets just the weak
  // pointer.
  auto runSync = [this, weak] {
    syncWorkQueue.async([weak] {
      if (auto self = weak.lock()) self->performSync();
    });
  };
  // An empty driverRegistered counts as a driver that is not registered, so the polling runs to
  // its last attempt.
  if (parts.driverRegistered && parts.driverRegistered()) {
    fileLog().info("CTK driver '" + id + "' registered after " + std::to_string(attempt) + " attempt(s) (" + elapsed +
                       "s)",
                   kModule);
    osLog().info("CTK driver ready after " + elapsed + "s — starting first sync");
    runSync();
  } else if (attempt < maxAttempts) {
    // True for attempts 1, 5, 9 and so on, which is one line every two seconds at the default
    // interval.
    if (attempt % 4 == 1) {
      fileLog().debug("Waiting for CTK driver '" + id + "'... (" + elapsed + "s, attempt " + std::to_string(attempt) +
                          "/" + std::to_string(maxAttempts) + ")",
                      kModule);
    }
    // The interval becomes whole milliseconds, 0.5 giving 500. If the service is gone when the
    // check is due, the polling simply ends.
    parts.scheduleCheck(std::chrono::milliseconds(static_cast<long long>(interval * 1000)),
                        [weak, attempt, maxAttempts, interval] {
                          if (auto self = weak.lock()) self->pollForCTKDriver(attempt + 1, maxAttempts, interval);
                        });
  } else {
    fileLog().warning("CTK driver not registered after " + std::to_string(attempt) + " attempt(s) (" + elapsed +
                          "s) — proceeding anyway",
                      kModule);
    osLog().info("CTK driver timeout after " + elapsed + "s — attempting sync anyway");
    // Running without a driver is worthwhile: even if this run fails, performSync starts the
    // timer, and a later tick can succeed once the driver is there.
    runSync();
  }
}

// One complete run, used for the first sync and for each tick. Failures do not leave as exceptions
// from the sync steps but are logged and turned into a suggestion, so the timer and the syncing
// flag are still dealt with afterwards.
void CertificateSyncService::performSync() {
  {
    std::lock_guard lock(stateMutex);
    // A tick or a first run that was already on its way when the service
    // stopped.
    if (stopped) return;
    if (syncing) {
      osLog().info("Sync already in progress, skipping");
      fileLog().info("Sync already in progress, skipping", kModule);
      return;
    }
    // Set under the same lock as the two checks above, so two callers cannot both get past them.
    syncing = true;
  }
  const auto start = std::chrono::steady_clock::now();
  fileLog().logSyncStart(kModule);
  const std::string rule(38, '=');
  osLog().info(rule);
  osLog().info("Starting certificate sync");
  osLog().info(rule);

  std::optional<SyncError> failure;
  std::pair<std::int64_t, std::int64_t> counts{0, 0};
  try {
    // Recording the state is part of the guarded block: an exception from beginSync or endSync
    // makes the run count as failed.
    parts.syncState->beginSync();
    counts = performSyncSteps();
    parts.syncState->endSync();
  } catch (const SyncError& e) {
    // A SyncError keeps its kind and thus its own suggestion; other standard exceptions are
    // wrapped as unknown.
    failure = e;
  } catch (const std::exception& e) {
    failure = SyncError::unknown(e);
  }

  if (!failure) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fileLog().logSyncComplete(counts.first, counts.second, seconds, kModule);
    osLog().info("✅ Sync completed successfully");
  } else {
    const std::string bar = repeat("═", 60);
    fileLog().error(bar, kModule);
    fileLog().error("SYNC OPERATION FAILED", kModule, *failure);
    fileLog().error(bar, kModule);
    handleSyncError(*failure);
  }
  // The timer starts after the first run whatever its outcome: a first run
  // before sign-in, before the network or before the extension registers
  // must not leave the agent without synchronisation for its whole life.
  bool first = false;
  {
    std::lock_guard lock(stateMutex);
    if (!isFirstSyncComplete) {
      isFirstSyncComplete = true;
      first = true;
    }
  }
  // Called after the lock is released, because startPeriodicTimer takes stateMutex itself.
  if (first) startPeriodicTimer();
  std::lock_guard lock(stateMutex);
  // Cleared last, so that a stop waiting on this flag also waits for the error handling and the
  // timer start.
  syncing = false;
}

// Fetches, then writes to the token. The result is the number of certificates and a fixed 0, the
// two counts the completion log line takes. Problems in either step leave as a SyncError.
std::pair<std::int64_t, std::int64_t> CertificateSyncService::performSyncSteps() {
  fileLog().info("performSyncSteps() - STARTING", kModule);
  fileLog().info(kLogSeparator, kModule);
  fileLog().info("Step 1/2: Fetching certificates from ZORV via PKCS#11...", kModule);
  osLog().info("Step 1: Fetching certificates from ZORV...");
  std::vector<ferrule::Certificate> certificates = fetchCertificatesFromZORV();
  fileLog().info("  ✓ Fetched " + std::to_string(certificates.size()) + " certificate(s) from ZORV", kModule);
  osLog().info("Found " + std::to_string(certificates.size()) + " certificates in ZORV");
  if (certificates.empty()) {
    // Still written: the token must stop offering what the module dropped.
    fileLog().warning("  No certificates found in ZORV - clearing the token's items", kModule);
    osLog().info("No certificates found in ZORV");
  }
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    fileLog().debug("  Certificate [" + std::to_string(i + 1) + "]: " + certificates[i].credentialID + " - " +
                        certificates[i].label,
                    kModule);
  }
  fileLog().info("Step 2/2: Syncing certificates to CryptoTokenKit token...", kModule);
  osLog().info("Step 2: Syncing certificates to CryptoTokenKit token...");
  fileLog().debug("  Calling TokenCertificateConverter.syncCertificatesToToken()...", kModule);
  try {
    parts.syncToToken(certificates);
  } catch (const TokenSyncError& e) {
    // A missing driver is something the user can act on, so it gets a block of instructions
    // instead of the bare error text. Both branches then throw the same kind of error.
    if (e.kind() == TokenSyncError::Kind::driverNotRegistered) {
      const std::string& sep = kLogSeparator;
      for (const std::string& line :
           {sep, std::string("❌ CERTIFICATE SIGNING NOT AVAILABLE (CTK extension not registered)"), sep,
            std::string("The signing extension could not be initialized."), std::string(),
            std::string("To resolve this issue:"), std::string("  1. Quit ZORV Signing Agent completely"),
            std::string("  2. Ensure the app was installed using the official installer"),
            std::string("  3. Restart your Mac"), std::string("  4. Launch ZORV Signing Agent again"), std::string(),
            std::string("If the issue persists, please reinstall the application or contact Velkor support."), sep}) {
        fileLog().error(line, kModule);
      }
      osLog().error("❌ Signing extension not initialized - certificates not available");
      osLog().error("💡 Please restart your Mac and try again. If issue persists, reinstall the application.");
    } else {
      fileLog().error(std::string("  ✗ Token sync failed: ") + e.what(), kModule);
      fileLog().error(kLogSeparator, kModule);
      osLog().error(std::string("❌ Failed to sync to token: ") + e.what());
    }
    throw SyncError::tokenSyncFailed(e);
  } catch (const std::exception& e) {
    fileLog().error(std::string("  ✗ Token sync failed: ") + e.what(), kModule);
    fileLog().error(kLogSeparator, kModule);
    osLog().error(std::string("❌ Failed to sync to token: ") + e.what());
    throw SyncError::tokenSyncFailed(e);
  }
  fileLog().info("  ✓ Certificates synced to token successfully", kModule);
  fileLog().info(kLogSeparator, kModule);
  osLog().info("✅ Certificates synced to token successfully");
  return {static_cast<std::int64_t>(certificates.size()), 0};
}

// An injected source takes precedence over the loader. Either way a standard exception is logged
// and becomes zorvFetchFailed, so performSync can offer the matching suggestion.
std::vector<ferrule::Certificate> CertificateSyncService::fetchCertificatesFromZORV() {
  fileLog().debug("fetchCertificatesFromZORV() - CALLED", kModule);
  if (parts.fetchCertificates) {
    try {
      return parts.fetchCertificates();
    } catch (const std::exception& e) {
      fileLog().error(std::string("  ✗ fetchCertificatesFromZORV failed: ") + e.what(), kModule);
      throw SyncError::zorvFetchFailed(e);
    }
  }
  try {
    fileLog().debug("  Creating CertificateLoaderConfig from Config...", kModule);
    // The configuration is asked for on each fetch and the loader lives only for this call, so no
    // loader is carried from one run to the next.
    ferrule::CertificateLoaderConfig loaderConfig = ferrule::Config::shared().createLoaderConfig();
    fileLog().debug("  Library path: " + loaderConfig.libraryPath, kModule);
    fileLog().debug("  Creating CertificateLoader instance...", kModule);
    ferrule::CertificateLoader loader(loaderConfig);
    fileLog().debug("  Calling loader.loadCertificatesFromZORV()...", kModule);
    auto [certificates, errors] = loader.loadCertificatesFromZORV();
    fileLog().debug("  Returned: " + std::to_string(certificates.size()) + " certs, " + std::to_string(errors.size()) +
                        " errors",
                    kModule);
    // Errors the loader returns in its list do not fail the run: they are joined as "first,
    // second" and logged, and the certificates that did load are passed on.
    if (!errors.empty()) {
      std::string joined;
      for (const auto& e : errors) joined += (joined.empty() ? "" : ", ") + e;
      fileLog().warning("  Errors: " + joined, kModule);
      osLog().error("⚠️ Errors fetching some certificates: " + joined);
    }
    return certificates;
  } catch (const std::exception& e) {
    fileLog().error(std::string("  ✗ fetchCertificatesFromZORV failed: ") + e.what(), kModule);
    throw SyncError::zorvFetchFailed(e);
  }
}

// Logs the failure with its suggestion, then closes the state that beginSync opened. When endSync
// was itself what failed in performSync, this is a second attempt at it.
void CertificateSyncService::handleSyncError(const SyncError& error) {
  osLog().error(std::string("❌ Sync failed: ") + error.what());
  fileLog().error(std::string("Sync failed: ") + error.what(), kModule);
  osLog().info("💡 Suggestion: " + error.recoverySuggestion());
  fileLog().info("Suggestion: " + error.recoverySuggestion(), kModule);
  try {
    // An exception here is swallowed, because performSync must still go on to start the timer and
    // clear the syncing flag.
    parts.syncState->endSync();
  } catch (const std::exception&) {
  }
}

void CertificateSyncService::startPeriodicTimer() {
  {
    std::lock_guard lock(stateMutex);
    if (stopped) return;  // the service stopped while its first run went on
    // Cancels an earlier timer before a new one is armed. timerActive has to be true before
    // scheduleTick, which otherwise returns without arming anything.
    syncDispatchTimer.cancel();
    timerActive = true;
  }
  osLog().info("Starting periodic timer (interval: " + wholeSeconds(config.syncInterval) + "s) after first sync");
  fileLog().info("Starting periodic timer (interval: " + wholeSeconds(config.syncInterval) +
                     "s) after first sync",
                 kModule);
  scheduleTick();
}

// A repeating timer: each tick arms the next one before it runs, so the
// period does not drift by the length of a run.
void CertificateSyncService::scheduleTick() {
  std::weak_ptr<CertificateSyncService> weak = weak_from_this();
  std::lock_guard lock(stateMutex);
  // A stop may come between two ticks or while one is starting; with the flag down no further tick
  // is armed.
  if (!timerActive) return;
  syncDispatchTimer = syncWorkQueue.asyncAfter(
      std::chrono::duration_cast<platform::dispatch::Duration>(std::chrono::duration<double>(config.syncInterval)),
      [weak] {
        // The strong pointer keeps the service alive until the run below has finished.
        auto self = weak.lock();
        if (!self) return;
        self->scheduleTick();
        self->performSync();
      });
}

// Final for this object: no method here clears stopped again, so syncing anew takes a new service.
// It must not be called from within a run, which would keep syncing set and make the wait below
// last its full five seconds.
void CertificateSyncService::stopPeriodicSync() {
  osLog().info("Stopping periodic sync");
  fileLog().info("stopPeriodicSync() — cancelling DispatchSourceTimer", kModule);
  {
    std::lock_guard lock(stateMutex);
    // Cancelling cannot reach work that has already begun or been queued. stopped turns such a run
    // away in performSync, and timerActive keeps a late tick from arming another.
    stopped = true;
    timerActive = false;
    syncDispatchTimer.cancel();
  }
  const auto start = std::chrono::steady_clock::now();
  // isSyncing holds the lock only for a moment, so the running sync can take it between checks to
  // clear its flag. The wait ends within about 100 milliseconds of that.
  while (isSyncing() && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(5.0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The caller is not told of a timeout except through the log; it carries on while the run is
  // still going.
  if (isSyncing()) {
    osLog().info("stopPeriodicSync() timed out — in-flight sync still running");
    fileLog().warning("stopPeriodicSync() timed out (5.0s) — sync still in flight", kModule);
  } else {
    fileLog().info("stopPeriodicSync() complete — no sync in flight", kModule);
  }
}

}  // namespace zorv::agent
