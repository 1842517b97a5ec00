/*
 * Carries the agent from launch to process exit. Start-up finds and checks the PKCS#11 library,
 * hands its path to the environment, the token converter and the HTTP server, then leaves the last
 * step to callbacks that wait for the network or a timeout. Shutdown comes from a signal or from
 * the application's own termination; the first caller does the work and ends the process. The
 * network, service and shutdown states each have their own mutex, because main loop, monitor and
 * signal threads meet here.
 */
#include "zorvagent/app_delegate.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "ferrule/constants.h"
#include "ferrule/pkcs11_bridge.h"
#include "platform/app/alert.h"
#include "platform/app/process_info.h"
#include "zorvagent/library_path_resolver.h"
#include "zorvagent/sync_state.h"
#include "zorvagent/token_certificate_converter.h"

namespace zorv::agent {

namespace {

namespace Constants = ferrule::Constants;
using Level = ferrule::Logger::Level;

// The count is of whole strings, not bytes: 47 copies of a box-drawing character that takes three
// bytes in UTF-8 give 141 bytes. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Cuts the fraction off, so 299.9 is shown as 299. The value must fit a long long, which the upper
// limit in parseSyncInterval ensures for the configured interval.
std::string wholeSeconds(double s) { return std::to_string(static_cast<long long>(s)); }

}  // namespace

// The server is kept by reference and must outlive the delegate, since both start-up and shutdown
// call it.
AppDelegate::AppDelegate(SigningServerHandle& server)
    : kLogSeparator(repeat("═", 47)),
      httpServer(server),
      logger(std::string(Constants::zorvagentBundleID), std::string(Constants::LogCategories::app)),
      fileLogger(ferrule::Logger::shared()) {}

// The steps run in order, and a failure in step 1 or 2 ends start-up before anything has received
// the path. Progress goes to the file log, the main events also to the system log.
void AppDelegate::DidFinishLaunching() {
  fileLogger->info("applicationDidFinishLaunching() - STARTING", logModule);
  fileLogger->info(kLogSeparator, logModule);
  logger.info("Brightseal Vuroriz Signer Agent starting...");
  // An end that bypasses performShutdown would leave the token configuration behind for the audit
  // of the next launch to remove.
  platform::app::DisableAutomaticTermination("Background sync service");
  platform::app::DisableSuddenTermination();
  // Installed before step 1, so that a signal arriving during the rest of start-up already leads
  // to performShutdown.
  installSignalHandlers();
  printAppInfo();

  fileLogger->info("Step 1/9: Resolving PKCS#11 library path...", logModule);
  std::optional<std::string> path = LibraryPathResolver::resolve();
  if (!path) {
    fileLogger->error("  ✗ PKCS#11 library not found - cannot continue", logModule);
    logger.error("PKCS#11 library not found - cannot continue");
    logger.error("Please ensure ZORV_P11_BASE_PATH is set correctly in " + Constants::pkcs11ConfigFilePath());
    logger.error("Or set ZORV_LIBRARY_PATH environment variable to override");
    showFatalError("ZORV PKCS#11 Library Not Found",
                   "The ZORV PKCS#11 library is required but not found.\n\nPlease ensure ZORV_P11_BASE_PATH is set "
                   "correctly in:\n" +
                       Constants::pkcs11ConfigFilePath() +
                       "\n\nAlternatively, set ZORV_LIBRARY_PATH environment variable.");
    // The steps below dereference the path, so they must not run even if the request to terminate
    // returns here.
    return;
  }
  fileLogger->info("  ✓ Library path: " + *path, logModule);

  fileLogger->info("Step 2/9: Verifying library is loadable...", logModule);
  // The check comes before the path is published; the environment, the converter and the server
  // only ever get a path that passed it.
  if (!LibraryPathResolver::verifyLibrary(*path)) {
    fileLogger->error("  ✗ Library verification failed", logModule);
    logger.error("PKCS#11 library verification failed: " + *path);
    logger.error("The dylib may be corrupted or unsigned");
    showFatalError("ZORV PKCS#11 Library Verification Failed",
                   "The ZORV PKCS#11 library at:\n" + *path +
                       "\n\ncould not be verified. The file may be corrupted or unsigned.\n\nPlease reinstall ZORV "
                       "PKCS#11.");
    return;
  }
  fileLogger->info("  ✓ Library verified", logModule);

  // The last argument of setenv is 1, so a value already in the environment is replaced by the
  // path that was resolved.
  fileLogger->info("Step 3/9: Setting ZORV_LIBRARY_PATH environment variable...", logModule);
  // Threads of the logger and the bridge may read the environment while
  // this runs; glibc's setenv keeps old values alive, so they read either.
  ::setenv(std::string(Constants::EnvKeys::libraryPath).c_str(), path->c_str(), 1);
  fileLogger->debug("  ZORV_LIBRARY_PATH=" + *path, logModule);
  logger.info("Set ZORV_LIBRARY_PATH=" + *path);

  fileLogger->info("Step 4/9: Auditing stale data from previous session...", logModule);
  // Must come before the sync service is made: its constructor resets the sync state, and its
  // first run writes the token configuration, so a later audit would no longer see what the
  // previous session left.
  cleanupStaleDataOnStartup();

  fileLogger->info("Step 5/9: Configuring dylib path for CTK extension...", logModule);
  TokenCertificateConverter::setDylibPath(*path);
  fileLogger->info("  ✓ Dylib path configured for configurationData", logModule);

  fileLogger->info("Step 6/9: Loading configuration...", logModule);
  SyncConfiguration config = loadConfiguration();
  fileLogger->debug("  Sync interval: " + wholeSeconds(config.syncInterval) + " seconds", logModule);

  fileLogger->info("Step 7/9: Starting HTTP signing server...", logModule);
  // The server gets the path before it starts, so it has one from its first request on.
  httpServer.setDylibPath(*path);
  httpServer.start();

  fileLogger->info("Step 8/9: Checking network connectivity...", logModule);
  // Returns without waiting. Step 9 and the COMPLETE line come later, from startSyncService.
  waitForNetworkThenStartSync(config.syncInterval);
}

// Does nothing when a signal has already begun the shutdown, because performShutdown lets only its
// first caller through.
void AppDelegate::WillTerminate() { performShutdown("applicationWillTerminate"); }

void AppDelegate::installSignalHandlers() {
  // main blocked both signals before any thread began; the watch reads them
  // from a signalfd on its own thread, which may log, lock and block.
  auto watch = platform::app::SignalWatch::Start([this](int signal) {
    // The watch covers two signals, so whatever is not SIGTERM is reported as SIGINT.
    performShutdown(signal == SIGTERM ? "SIGTERM received" : "SIGINT received (Ctrl+C)");
  });
  // Not fatal: start-up goes on without the watch, and WillTerminate remains as a way into
  // performShutdown.
  if (!watch) {
    fileLogger->error("  ✗ Signal handlers not installed: " + watch.error().Message(), logModule);
    return;
  }
  // Kept in a member because the watch must outlive this method; left in the local variable it
  // would be destroyed on return.
  signalWatch = std::move(*watch);
  fileLogger->info("  ✓ SIGTERM/SIGINT handlers installed (dedicated background queue)", logModule);
}

// Each bundle field may be absent and has its own fallback, so the lines are complete even when no
// bundle information is found.
void AppDelegate::printAppInfo() {
  platform::app::BundleInfo bundle = platform::app::MainBundle();
  const std::string name = bundle.name.value_or("Brightseal Vuroriz Signer Agent");
  const std::string version = bundle.short_version.value_or("1.0");
  const std::string build = bundle.version.value_or("1");
  fileLogger->info("Velkor ZORV Signing Agent v" + version + " (Build " + build + ")", logModule);
  fileLogger->info("Bundle ID: " + bundle.identifier.value_or("unknown"), logModule);
  fileLogger->info("Process ID: " + std::to_string(::getpid()), logModule);
  logger.info("App: " + name + " v" + version + " (" + build + ")");
}

// Looks for two leftovers, a token configuration and a sync state stuck in progress, and counts
// them, so the total is 0, 1 or 2. Only the token configuration is removed here; the state file is
// read and left for the sync service to reset.
void AppDelegate::cleanupStaleDataOnStartup() {
  fileLogger->info("  ┌" + repeat("─", 3) + " Stale Data Audit " + repeat("─", 35), logModule);
  int stale = 0;
  const std::string instance = TokenCertificateConverter::instanceID;
  // The call tests and removes in one go. Only the answer "removed" counts as stale; "absent" and
  // "no-driver" both mean there was nothing to clear.
  if (TokenCertificateConverter::removeTokenConfiguration() == "removed") {
    fileLogger->info("  │ [STALE] Token configuration in ctkd: '" + instance + "' → REMOVED", logModule);
    fileLogger->info("  │         (Previous session did not terminate cleanly — ctkd was still hosting the extension)",
                     logModule);
    logger.info("🧹 Removed stale token configuration from ctkd");
    ++stale;
  } else {
    fileLogger->debug("  │ [CLEAN] Token configuration in ctkd: not present", logModule);
  }

  const std::string statePath = SyncStateManager::shared().stateFilePath();
  if (!std::filesystem::exists(statePath)) {
    fileLogger->debug("  │ [CLEAN] Sync state: file not present (fresh install or clean shutdown)", logModule);
  } else {
    // Stays empty when the file cannot be read, is not valid JSON, is not an object or has no
    // string under "status". These cases share one debug line and do not count as stale, since a
    // bad state file must not stop start-up.
    std::optional<std::string> status;
    try {
      auto text = ReadWholeFile(statePath);
      auto j = text ? nlohmann::json::parse(*text) : nlohmann::json();
      if (j.is_object() && j.contains("status") && j["status"].is_string()) status = j["status"].get<std::string>();
    } catch (const std::exception&) {
    }
    if (!status) {
      fileLogger->debug("  │ [CLEAN] Sync state: file exists but couldn't parse (will be recreated)", logModule);
    } else if (*status == "in_progress") {
      fileLogger->info("  │ [STALE] Sync state: stuck in '" + *status + "' → will be reset by CertificateSyncService",
                       logModule);
      fileLogger->info("  │         (Previous session crashed or was killed during sync)", logModule);
      ++stale;
    } else {
      fileLogger->debug("  │ [CLEAN] Sync state: '" + *status + "'", logModule);
    }
  }

  if (stale > 0) {
    fileLogger->info("  │", logModule);
    fileLogger->info("  │ ⚠️  Found " + std::to_string(stale) +
                         " stale item(s) — previous session did NOT terminate cleanly",
                     logModule);
    fileLogger->info("  │     (CTK extension config and/or sync state were stale; cleaned up)", logModule);
    logger.info("⚠️ Cleaned " + std::to_string(stale) + " stale items from previous session (unclean termination)");
  } else {
    fileLogger->info("  │ ✓ No stale data found — previous session terminated cleanly", logModule);
  }
  fileLogger->info("  └" + repeat("─", 54), logModule);
}

// SYNC_INTERVAL is the only setting read. When it is unset, getenv gives null and
// parseSyncInterval answers its default of 300 seconds.
SyncConfiguration AppDelegate::loadConfiguration() {
  SyncConfiguration config;
  config.syncInterval = parseSyncInterval(std::getenv("SYNC_INTERVAL"));
  logger.info("Configuration loaded: syncInterval=" + wholeSeconds(config.syncInterval));
  return config;
}

// Two callbacks race, a satisfied network report and a 60-second timeout. Whichever takes
// networkMutex first sets networkStarted, and the other then returns, so startSyncService is
// posted once.
void AppDelegate::waitForNetworkThenStartSync(double interval) {
  // The monitor is cancelled, never destroyed: a report that has begun may
  // still run after Cancel.
  platform::app::PathMonitor* monitor = nullptr;
  {
    std::lock_guard lock(networkMutex);
    networkMonitor = platform::app::MakePathMonitor();
    // The plain pointer lets Start be called below without the mutex. The report callback locks
    // networkMutex itself and would deadlock if Start reported on the calling thread under that
    // lock.
    monitor = networkMonitor.get();
  }
  // Armed before the monitor starts, so that the timeout already exists when the first report
  // wants to cancel it.
  networkTimeout = platform::app::PostAfter(std::chrono::seconds(60), [this, interval] {
    {
      std::lock_guard inner(networkMutex);
      if (networkStarted) return;
      networkStarted = true;
      if (networkMonitor) networkMonitor->Cancel();
    }
    fileLogger->warning("  ⚠️ Network timeout after 60s - proceeding anyway", logModule);
    logger.info("⚠️ Network timeout - proceeding with sync");
    // Posted rather than called, so that the service starts from the main loop and not inside this
    // callback.
    platform::app::Post([this, interval] { startSyncService(interval); });
  });
  monitor->Start([this, interval](platform::app::PathStatus status) {
    std::lock_guard inner(networkMutex);
    if (status == platform::app::PathStatus::kSatisfied) {
      // Reports that arrive after the start, including one already under way when the monitor was
      // cancelled, end here.
      if (networkStarted) return;
      networkStarted = true;
      networkTimeout.Cancel();
      if (networkMonitor) networkMonitor->Cancel();
      fileLogger->info("  ✓ Network is available", logModule);
      logger.info("✅ Network connectivity confirmed - starting sync");
      // networkMutex is still held at this point; posting keeps the driver check and the service
      // start out of the lock.
      platform::app::Post([this, interval] { startSyncService(interval); });
    } else if (!networkStarted) {
      fileLogger->debug("  ⏳ Waiting for network connectivity...", logModule);
      logger.info("⏳ Waiting for network connectivity...");
    }
  });
}

void AppDelegate::startSyncService(double interval) {
  {
    // A shutdown may have begun between the post and this call; a service made now would have
    // nobody to stop it.
    std::lock_guard lock(shutdownLock);
    if (isShuttingDown) return;
  }
  logger.info("Authentication is handled internally by the PKCS#11 library");
  fileLogger->info("Step 9/9: Starting sync service...", logModule);
  SyncConfiguration config;
  config.syncInterval = interval;
  auto service = CertificateSyncService::make(config);
  {
    // The service is published before it starts, so that performShutdown can find and stop it from
    // the signal thread. The local pointer keeps it alive for the call below.
    std::lock_guard lock(serviceMutex);
    syncService = service;
  }
  // Returns after the first driver check, so the lines that follow report a started service, not a
  // finished sync.
  service->startPeriodicSync();
  fileLogger->info("  ✓ Sync service started", logModule);
  fileLogger->info(kLogSeparator, logModule);
  fileLogger->info("applicationDidFinishLaunching() - COMPLETE", logModule);
  logger.info("Brightseal Vuroriz Signer Agent started successfully");
  logger.info("Sync interval: " + wholeSeconds(interval) + " seconds");
}

// The order matters: the periodic sync stops first, so that it does not write the token
// configuration again after its removal, and the library is finalised only after sync and server
// have been told to stop.
void AppDelegate::performShutdown(const std::string& reason) {
  {
    std::lock_guard lock(shutdownLock);
    // A second caller returns at once and does not wait for the first one to finish.
    if (isShuttingDown) return;
    isShuttingDown = true;
  }
  // Uses the synchronous log call, because _exit runs no destructors or exit handlers that could
  // still write out queued lines.
  auto line = [this](const std::string& text, Level level = Level::info) {
    fileLogger->logSync(level, text, logModule);
  };
  line(kLogSeparator);
  line("SHUTDOWN: " + reason);
  line(kLogSeparator);
  logger.info("Brightseal Vuroriz Signer Agent shutting down: " + reason);

  std::shared_ptr<CertificateSyncService> service;
  {
    std::lock_guard lock(serviceMutex);
    // Copied under the lock and used outside it, since stopping can wait for about five seconds.
    // It is null when shutdown comes before step 9.
    service = syncService;
  }
  if (service) service->stopPeriodicSync();
  line("  ✓ Sync service stopped");

  httpServer.stop();
  line("  ✓ HTTP server stopped");

  line("  Removing token configuration to prevent extension auto-restart...");
  removeTokenConfiguration();
  line("  ✓ Token configuration removed");

  line("  Finalizing PKCS#11 library (C_Finalize)...");
  // A failed C_Finalize is only a warning; the process must still reach its exit.
  try {
    ferrule::PKCS11Bridge::shared().finalize();
    line("  ✓ PKCS#11 library finalized");
  } catch (const std::exception& e) {
    line(std::string("  ⚠️ C_Finalize failed (non-fatal): ") + e.what(), Level::warning);
  }
  line("Brightseal Vuroriz Signer Agent terminated gracefully");
  logger.info("Brightseal Vuroriz Signer Agent terminated gracefully");
  // _exit does not flush stdio buffers, so all open output streams are flushed by hand first.
  std::fflush(nullptr);
  ::_exit(exitStatus);
}

// The converter has already acted when its answer is logged here; the branches only choose the
// wording and the level.
void AppDelegate::removeTokenConfiguration() {
  const std::string instance = TokenCertificateConverter::instanceID;
  const std::string outcome = TokenCertificateConverter::removeTokenConfiguration();
  if (outcome == "no-driver") {
    fileLogger->logSync(Level::warning, "    Token driver not found - nothing to remove", logModule);
  } else if (outcome == "absent") {
    fileLogger->logSync(Level::debug, "    No token configuration found for '" + instance + "'", logModule);
  } else {
    fileLogger->logSync(Level::info, "    Found token configuration '" + instance + "', removing...", logModule);
    fileLogger->logSync(Level::info, "    ✓ Token configuration removed from ctkd daemon", logModule);
    logger.info("✅ Removed token configuration - extension will not auto-restart");
  }
}

void AppDelegate::showFatalError(const std::string& title, const std::string& message) {
  // The alert never waits for a user here; a supervisor must see the
  // failure, so the process ends with a non-zero status.
  platform::app::ShowCriticalAlert(title, message);
  // Set before termination is requested, because performShutdown passes this value to _exit.
  exitStatus = 1;
  platform::app::TerminateApplication();
}

}  // namespace zorv::agent
