/*
 * Keeps per-account sync bookkeeping as rows of the CONFIG table, so that processes sharing a
 * database see each other's claims and completion times. After Open, a caller takes a claim with
 * TryClaim and ends it with Complete or Release; LastCompleted reads back the time that Complete
 * stored. Claim and completion time sit under separate keys, and a claim's value starts with the
 * instance's owner text, by which the deletes recognise their own row. Apart from Open, database
 * failures are logged or read as "none" instead of being returned.
 */
#include "zorvkey/store/sync_state.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "common/encoding.h"
#include "log/log.h"
#include "zorvkey/store/field_crypto.h"

namespace zorv::store {
namespace {

// A claim older than this is taken over whatever its owner: a sync makes
// one list and one details call per credential, each bounded by the
// request time-out, and a process that hangs longer must not hold every
// other one off the platform.
constexpr std::chrono::minutes kClaimLimit{10};

// The colon keeps accounts apart from the bare key: account "a" gives "sync_completed:a", the
// empty one "sync_completed".
std::string CompletedKey(const std::string& account) {
  return account.empty() ? "sync_completed" : "sync_completed:" + account;
}
std::string RunningKey(const std::string& account) {
  return account.empty() ? "sync_running" : "sync_running:" + account;
}

std::int64_t UnixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// stoll stops at the first character that is no digit and throws on empty or oversized text, so
// "12x" is caught by the length check and "" by the catch.
std::optional<std::int64_t> ParseNanos(const std::string& text) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(text, &used);
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Whether the process exists and has not ended: a killed host whose parent
// has not reaped it yet is a zombie, which kill() still finds.
bool ProcessRuns(pid_t pid) {
  // Signal 0 delivers nothing and tests existence; EPERM means that the process exists under
  // another user, so it counts as running.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;  // no /proc: trust kill()
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the reliable mark: in "7 (a) b) S 1" the state is two characters after it.
  auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return true;
  char state = line[paren + 2];
  return state != 'Z' && state != 'X';
}

// A claim "<pid> <random> <started nanos>" that still holds the sync off:
// another instance's, whose process lives, younger than the limit.
bool ClaimHolds(const std::string& value, const std::string& self, SystemTime now) {
  std::istringstream in(value);
  long pid = 0;
  std::string nonce;
  std::string started;
  if (!(in >> pid >> nonce >> started) || pid <= 0) return false;
  // An instance's own claim does not hold it off, so it can claim again and renew the time stamp.
  if (fmt::format("{} {}", pid, nonce) == self) return false;
  auto at = ParseNanos(started);
  if (!at) return false;
  // Negative when the stamp lies ahead of this clock. A stamp 3 minutes ahead still holds, one 11
  // minutes ahead does not, so a clock set back cannot block syncs for long.
  auto age = std::chrono::nanoseconds(UnixNanos(now) - *at);
  if (age > kClaimLimit || age < -kClaimLimit) return false;
  return ProcessRuns(static_cast<pid_t>(pid));
}

}  // namespace

SyncState::SyncState(std::shared_ptr<Database> db) : db_(std::move(db)) {
  // The random part tells apart two instances in one process, and a new process that was given an
  // old pid.
  auto nonce = RandomBytes(8);
  owner_ = fmt::format("{} {}", ::getpid(), nonce.ok() ? HexLower(*nonce) : std::string("0"));
}

Result<std::shared_ptr<SyncState>> SyncState::Open(std::shared_ptr<Database> db) {
  if (!db) return Error("no database");
  if (auto r = db->Exec("CREATE TABLE IF NOT EXISTS CONFIG (key TEXT PRIMARY KEY, value TEXT)"); !r.ok()) {
    return Error::Wrap("sqlite_config_table_creation_error", r.error());
  }
  return std::make_shared<SyncState>(std::move(db));
}

std::optional<SystemTime> SyncState::LastCompleted(const std::string& account) {
  auto row = db_->QueryRow("SELECT value FROM CONFIG WHERE key = ?", {CompletedKey(account)});
  if (!row.ok()) return std::nullopt;
  auto nanos = ParseNanos(row->Text(0));
  if (!nanos) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(*nanos)));
}

bool SyncState::TryClaim(const std::string& account) {
  // Reading the old claim and writing the new one must share one write-locked transaction, or two
  // processes could both find no claim and both start.
  auto tx = Transaction::Begin(db_, true);
  if (!tx.ok()) {
    log::Warnf("Sync: cannot read the shared sync state: {}", tx.error());
    return true;
  }
  SystemTime now = Now();
  auto row = tx->Conn().QueryRow("SELECT value FROM CONFIG WHERE key = ?", {RunningKey(account)});
  if (row.ok() && ClaimHolds(row->Text(0), owner_, now)) return false;
  auto put = tx->Conn().Exec("INSERT OR REPLACE INTO CONFIG (key, value) VALUES (?, ?)",
                             {RunningKey(account), fmt::format("{} {}", owner_, UnixNanos(now))});
  if (!put.ok()) {
    log::Warnf("Sync: cannot record the sync under way: {}", put.error());
    return true;
  }
  if (Status c = tx->Commit(); !c.ok()) log::Warnf("Sync: cannot record the sync under way: {}", c.error());
  return true;
}

void SyncState::Complete(const std::string& account, SystemTime at) {
  auto tx = Transaction::Begin(db_, true);
  if (!tx.ok()) {
    log::Warnf("Sync: cannot record the completed sync: {}", tx.error());
    return;
  }
  // The time and the removal of the claim are committed together, so no other process finds the
  // claim gone without the new completion time.
  auto put = tx->Conn().Exec("INSERT OR REPLACE INTO CONFIG (key, value) VALUES (?, ?)",
                             {CompletedKey(account), std::to_string(UnixNanos(at))});
  // Matches only values that begin with this owner text, so a claim taken over by another instance
  // after the limit stays. The owner is digits, a space and hex, hence free of LIKE wildcards.
  auto del = tx->Conn().Exec("DELETE FROM CONFIG WHERE key = ? AND value LIKE ?",
                             {RunningKey(account), owner_ + " %"});
  if (!put.ok() || !del.ok()) {
    log::Warnf("Sync: cannot record the completed sync: {}", put.ok() ? del.error() : put.error());
    return;
  }
  if (Status c = tx->Commit(); !c.ok()) log::Warnf("Sync: cannot record the completed sync: {}", c.error());
}

void SyncState::Release(const std::string& account) {
  auto del = db_->Exec("DELETE FROM CONFIG WHERE key = ? AND value LIKE ?", {RunningKey(account), owner_ + " %"});
  if (!del.ok()) log::Warnf("Sync: cannot give up the sync under way: {}", del.error());
}

// Leaves a claim under way alone; only the completion time goes.
void SyncState::Forget(const std::string& account) {
  auto del = db_->Exec("DELETE FROM CONFIG WHERE key = ?", {CompletedKey(account)});
  if (!del.ok()) log::Warnf("Sync: cannot forget the completed sync: {}", del.error());
}

}  // namespace zorv::store
