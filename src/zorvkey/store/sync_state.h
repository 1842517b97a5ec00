// When each account's credentials were last synchronised, and which
// process is synchronising them now, kept in CONFIG so that every process
// of one store shares the throttle windows: a process started within the
// window of another's sync uses the stored objects, and a sync under way
// elsewhere is not started twice.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "zorvkey/store/database.h"

namespace zorv::store {

class SyncState {
 public:
  // Creates CONFIG when missing.
  static Result<std::shared_ptr<SyncState>> Open(std::shared_ptr<Database> db);

  // The end of the last completed sync of the account (the account key;
  // empty for the mode without sign-in), in any process; none when never
  // or unreadable.
  std::optional<SystemTime> LastCompleted(const std::string& account);

  // Claims the account's sync for this instance. False while another live
  // instance (of any process) holds a claim younger than the claim limit.
  // A store that cannot be read or written does not stop a sync: true.
  bool TryClaim(const std::string& account);
  // Records a completed sync at `at` and gives the claim up.
  void Complete(const std::string& account, SystemTime at);
  // Gives the claim up without a completed sync.
  void Release(const std::string& account);
  // Forgets the account's completed sync (it was removed).
  void Forget(const std::string& account);

  explicit SyncState(std::shared_ptr<Database> db);

 private:
  std::shared_ptr<Database> db_;
  std::string owner_;  // "<pid> <random>": one per instance
};

}  // namespace zorv::store
