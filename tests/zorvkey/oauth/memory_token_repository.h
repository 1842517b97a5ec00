// An in-memory token store with the write-lock contract of the real one:
// AtomicTokenUpdate re-reads the token under one lock, stores what the
// update returns, and leaves the token alone when it fails. Errors and
// lock contention can be injected.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zorvkey/store/database.h"
#include "zorvkey/store/token_repository.h"

namespace zorv::testing {

// Two mutexes split the work: write_lock_ is held across a whole read, update and store, while mu_
// guards the fields for short moments. Where both are held, write_lock_ is taken first.
class MemoryTokenRepository : public store::TokenRepository {
 public:
  Status AtomicTokenUpdate(const std::string& user_name, const std::string& env_key,
                           const store::TokenUpdate& update) override {
    {
      std::lock_guard lock(mu_);
      // Counted before the busy check, so refused attempts count too: three refusals and one
      // success make 4.
      ++lock_attempts_;
      if (busy_before_lock_ > 0) {
        --busy_before_lock_;
        return BusyError();
      }
    }
    // Held until the method returns, so a second updater waits and then reads what the first one
    // stored.
    std::lock_guard write(write_lock_);
    std::optional<store::TokenDetails> current;
    {
      std::lock_guard lock(mu_);
      auto it = tokens_.find({user_name, env_key});
      if (it != tokens_.end()) current = it->second;
    }
    // Called without mu_, so the update may use the other methods. It must not call
    // AtomicTokenUpdate again, since write_lock_ is not recursive.
    auto next = update(current);
    if (!next.ok()) return next.error();
    std::lock_guard lock(mu_);
    // Fails after the update has run: its side effects, such as a sent request, have happened
    // although nothing is stored.
    if (busy_at_commit_) return BusyError();
    // An empty optional is a success with nothing to store, and is not counted as a write.
    if (*next) {
      tokens_[{user_name, env_key}] = **next;
      ++writes_;
    }
    return Ok();
  }

  Status DeleteAllTokens() override {
    std::lock_guard lock(mu_);
    tokens_.clear();
    return Ok();
  }

  Status DeleteToken(const std::string& user_name, const std::string& env_key) override {
    std::lock_guard lock(mu_);
    // An injected error stays in force until it is replaced or cleared with nullopt.
    if (delete_error_) return *delete_error_;
    tokens_.erase({user_name, env_key});
    return Ok();
  }

  Result<store::TokenDetails> GetToken(const std::string& user_name, const std::string& env_key) override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (get_error_) return *get_error_;
    auto it = tokens_.find({user_name, env_key});
    if (it == tokens_.end()) {
      // The hidden cause lets Has find kDbNoRows without its text appearing twice in the message.
      return Error::WithHiddenCause("database_error sql: no rows in result set",
                                    Error("sql: no rows in result set", store::kDbNoRows), kPlainError);
    }
    return it->second;
  }

  Result<std::map<std::string, store::TokenDetails>> GetTokens() override {
    std::lock_guard lock(mu_);
    std::map<std::string, store::TokenDetails> out;
    // Joins the pair into the manager's key form: "alice" and "prod" become "alice:prod".
    for (const auto& [k, v] : tokens_) out[k.first + ":" + k.second] = v;
    return out;
  }

  Status SaveToken(const store::TokenDetails& token) override {
    std::lock_guard lock(mu_);
    if (save_error_) return *save_error_;
    tokens_[{token.UserName, token.EnvKey}] = token;
    ++writes_;
    return Ok();
  }

  // Test controls.
  void Put(const store::TokenDetails& t) {
    // Takes only mu_, so a test can store a token while an update is running. Waiting for
    // write_lock_ from inside that update would deadlock.
    std::lock_guard lock(mu_);
    tokens_[{t.UserName, t.EnvKey}] = t;
  }
  std::optional<store::TokenDetails> Stored(const std::string& user, const std::string& env) {
    std::lock_guard lock(mu_);
    auto it = tokens_.find({user, env});
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  void FailGets(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    get_error_ = std::move(e);
  }
  void FailSaves(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    save_error_ = std::move(e);
  }
  void FailDeletes(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    delete_error_ = std::move(e);
  }
  // The next n lock attempts find the lock taken (after SQLite's busy wait).
  void BusyBeforeLock(int n) {
    std::lock_guard lock(mu_);
    busy_before_lock_ = n;
  }
  void BusyAtCommit(bool on) {
    std::lock_guard lock(mu_);
    busy_at_commit_ = on;
  }
  int LockAttempts() {
    std::lock_guard lock(mu_);
    return lock_attempts_;
  }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  static Error BusyError() {
    // The kind kDbBusy sits on the wrapped cause, so callers have to search the chain for it.
    return Error::Wrap("failed to begin immediate transaction", Error("database is locked", store::kDbBusy, 5));
  }

 private:
  std::mutex write_lock_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, store::TokenDetails> tokens_;
  std::optional<Error> get_error_, save_error_, delete_error_;
  int busy_before_lock_ = 0;
  bool busy_at_commit_ = false;
  int lock_attempts_ = 0;
  int writes_ = 0;
  int reads_ = 0;
};

}  // namespace zorv::testing
