// Whether a certificate synchronisation runs, in a small JSON file that
// every process of the user may read, and the notice that announces its
// start and end.
//
// The file is guarded by a blocking flock on a companion lock file (shared
// to read, exclusive to write) and replaced atomically on every write, so
// a reader sees the whole old or the whole new state.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "platform/dispatch/serial_queue.h"

namespace zorv::agent {

struct SyncState {
  enum class Status { idle, inProgress };
  enum class Operation { none, add, update, deleteCertificate };

  Status status = Status::idle;
  std::optional<SystemTime> startedAt;
  std::optional<std::string> certificateBeingUpdated;
  Operation operation = Operation::none;
  SystemTime lastUpdated = std::chrono::system_clock::now();

  // Indented, keys sorted, absent members left out.
  std::string encode() const;
  // Throws std::runtime_error for anything but the exact form encode writes
  // (unknown keys aside).
  static SyncState decode(std::string_view text);
};

class SyncStateError : public std::exception {
 public:
  static SyncStateError lockFailed(std::string detail);
  const std::string& description() const { return description_; }
  std::string recoverySuggestion() const { return "Another process may be holding the lock - try again"; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  explicit SyncStateError(std::string description) : description_(std::move(description)) {}
  std::string description_;
};

class SyncStateManager {
 public:
  // Posts the notice with its status text ("syncing", "idle").
  using Poster = std::function<void(std::string_view status)>;

  // ~/.scrivane/helper/ctk, posting on the session bus.
  static SyncStateManager& shared();
  SyncStateManager(std::string directory, Poster poster);

  const std::string& directory() const { return directory_; }
  std::string stateFilePath() const;
  std::string lockFilePath() const;

  // The default (idle) state when there is no file. Throws on a lock, read
  // or decoding error.
  SyncState readState();
  // Write the state, then post; nothing is posted when the write failed.
  void beginSync();
  void endSync();
  // Ends a synchronisation an earlier run left marked as running.
  void resetStateOnStartup();
  void updateCertificate(const std::string& credentialID, SyncState::Operation operation);
  void clearCertificate();
  bool isSyncInProgress();
  // True once the synchronisation (with a credential: the work on that
  // credential) has ended, within timeout seconds. Watches the directory,
  // not the file: every write replaces the file, so a watch on it would
  // see only the first.
  bool waitForSyncCompletion(const std::optional<std::string>& credentialID, double timeout);

 private:
  void writeState(const SyncState& state);
  // The state directory, made 0700 where it is missing.
  void makeDirectory() const;
  template <class F>
  auto withFileLock(bool exclusive, F&& body) -> decltype(body());
  void atomicWrite(const std::string& data, const std::string& target);
  void modifyCertificate(std::optional<std::string> credentialID, SyncState::Operation operation);
  bool waitForSyncCompletionFallback(const std::optional<std::string>& credentialID, double timeout);

  std::string directory_;
  Poster poster_;
  platform::dispatch::SerialQueue accessQueue_;
};

// The notice's payload: {"status":"<status>"}.
std::string syncNoticePayload(std::string_view status);
// Posts the sync-state notice on the user's session bus.
Status postSyncStateNotification(std::string_view status);

}  // namespace zorv::agent
