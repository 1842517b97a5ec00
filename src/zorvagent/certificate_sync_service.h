// Keeps the token of the agent in step with the certificates the module
// offers: waits for the extension's driver, synchronises once, then every
// syncInterval seconds on its own serial work queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ferrule/certificate.h"
#include "platform/dispatch/serial_queue.h"
#include "zorvagent/sync_state.h"

namespace zorv::agent {

struct SyncConfiguration {
  double syncInterval = 300;
};

class SyncError : public std::exception {
 public:
  enum class Kind { zorvFetchFailed, keychainWriteFailed, tokenSyncFailed, configurationError, libraryNotFound, unknown };
  static SyncError zorvFetchFailed(const std::exception& cause);
  static SyncError keychainWriteFailed(std::int32_t status);
  static SyncError tokenSyncFailed(const std::exception& cause);
  static SyncError configurationError(const std::string& text);
  static SyncError libraryNotFound(const std::string& path);
  static SyncError unknown(const std::exception& cause);

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  std::string recoverySuggestion() const;
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  SyncError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

class CertificateSyncService : public std::enable_shared_from_this<CertificateSyncService> {
 public:
  // What a run uses; the defaults are the module, the token configuration
  // writer, the store and the main loop.
  struct Parts {
    std::function<bool()> driverRegistered;
    std::function<std::vector<ferrule::Certificate>()> fetchCertificates;
    std::function<void(const std::vector<ferrule::Certificate>&)> syncToToken;
    // Runs fn on the thread that polls for the driver after delay.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> scheduleCheck;
    SyncStateManager* syncState = nullptr;
  };
  static Parts defaultParts();

  // Resets a sync state left in progress by an earlier run.
  static std::shared_ptr<CertificateSyncService> make(SyncConfiguration config, Parts parts = defaultParts());
  ~CertificateSyncService();

  // Starts the driver wait; returns at once.
  void startPeriodicSync();
  // Cancels the timer and waits up to 5 s for a running synchronisation;
  // no run starts after it.
  void stopPeriodicSync();

  void startPeriodicSync(int maxAttempts, double interval);
  bool isSyncing();
  bool hasTimer();

 private:
  CertificateSyncService(SyncConfiguration config, Parts parts);
  void pollForCTKDriver(int attempt, int maxAttempts, double interval);
  void performSync();
  std::pair<std::int64_t, std::int64_t> performSyncSteps();
  std::vector<ferrule::Certificate> fetchCertificatesFromZORV();
  void handleSyncError(const SyncError& error);
  void startPeriodicTimer();
  void scheduleTick();

  const std::string kLogSeparator;
  SyncConfiguration config;
  Parts parts;
  std::mutex stateMutex;  // isSyncing, isFirstSyncComplete, the timer, stopped
  bool syncing = false;
  bool isFirstSyncComplete = false;
  bool timerActive = false;
  // Set by stopPeriodicSync for good: no run starts and no timer is armed
  // after it, so nothing writes the token once shutdown has removed it.
  bool stopped = false;
  platform::dispatch::ScheduledBlock syncDispatchTimer;
  platform::dispatch::SerialQueue syncWorkQueue;
};

// SYNC_INTERVAL: a whole-text number (exponents allowed) that is finite
// and above 0; anything else gives 300.
double parseSyncInterval(const char* text);

// Seconds with one decimal, "9.5".
std::string oneDecimal(double seconds);

}  // namespace zorv::agent
