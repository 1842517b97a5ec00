/*
 * Stores OAuth tokens in OAUTH_TOKENS, with the three secret fields encrypted under a key derived
 * from a machine or installation identifier and a salt kept in CONFIG. NewTokenRepository creates
 * both tables and derives the key at once or leaves that to the first use. Reads retry a field
 * that fails to decrypt with a newly derived key; if that fails too, all tokens and the key
 * parameters but the salt are deleted. Code that already holds the write lock passes its
 * transaction down, so that nested CONFIG statements and resets run on the same connection. The
 * key in memory is shared between threads.
 */
#include "zorvkey/store/token_repo.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "zorvkey/store/field_crypto.h"
#include "zorvkey/store/pkcs11_repository.h"

namespace zorv::store {
namespace {

// These names and values are part of the stored data. Under another salt name, for example, an
// existing database would get a new salt, its tokens would fail to decrypt, and the first read
// would reset everything.
constexpr const char* kSaltKey = "argon2_salt";
constexpr const char* kInstallationIdKey = "installation_id";
constexpr const char* kKeySourceKey = "key_source";
constexpr const char* kSourceHardware = "hardware";
constexpr const char* kSourceInstallation = "installation";
// Sizes in raw bytes; CONFIG holds them as lower-case hex, so 64 characters for the salt and 32
// for the identifier.
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kInstallationIdSize = 16;

constexpr const char* kResetNotice = "Deleting all tokens and resetting encryption parameters";

// The primary key allows one user a token per environment, and it is what makes INSERT OR REPLACE
// overwrite the old row of the same pair.
constexpr std::string_view kCreateTokensTable =
    "CREATE TABLE IF NOT EXISTS OAUTH_TOKENS ("
    "user_name TEXT, user_id TEXT, access_token TEXT, refresh_token TEXT, code_verifier TEXT, "
    "expires_in INTEGER, expiry_time INTEGER, env_key TEXT, "
    "PRIMARY KEY (user_name, env_key))";
constexpr std::string_view kCreateConfigTable = "CREATE TABLE IF NOT EXISTS CONFIG (key TEXT PRIMARY KEY, value TEXT)";

// This order is shared by the Col enum, which indexes the selected rows, and by the argument list
// in upsert; a column added or moved here must change in both.
constexpr std::string_view kTokenColumns =
    "user_name, user_id, access_token, refresh_token, code_verifier, expires_in, expiry_time, env_key";
const std::string kSelectToken =
    fmt::format("SELECT {} FROM OAUTH_TOKENS WHERE user_name = ? AND env_key = ?", kTokenColumns);
const std::string kSelectAllTokens = fmt::format("SELECT {} FROM OAUTH_TOKENS", kTokenColumns);
const std::string kUpsertToken =
    fmt::format("INSERT OR REPLACE INTO OAUTH_TOKENS ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", kTokenColumns);
enum Col : std::size_t { kUserName, kUserId, kAccess, kRefresh, kVerifier, kExpiresIn, kExpiryTime, kEnvKey };

constexpr std::string_view kSelectConfig = "SELECT value FROM CONFIG WHERE key = ?";

// "text cause" with the cause kept attached, for texts that take the cause
// without a colon.
Error Prefixed(std::string_view text, const Error& cause) {
  return Error::WithHiddenCause(fmt::format("{} {}", text, cause.Message()), cause, kPlainError);
}

// Takes a connection and the write lock, with the texts every writer uses.
// `after_acquire` runs between the two (the callers log there).
template <class F>
Result<Transaction> LockForWrite(Database& db, F&& after_acquire) {
  // The transaction is begun on this very connection, so waiting for a free connection and waiting
  // for the write lock are separate steps with separate error texts.
  auto conn = db.Acquire();
  if (!conn.ok()) return Error::Wrap("failed to get connection", conn.error());
  after_acquire();
  auto tx = Transaction::Begin(std::move(conn).value(), true);
  if (!tx.ok()) return Error::Wrap("failed to begin immediate transaction", tx.error());
  return tx;
}

// Where CONFIG statements run: on the connection that already holds the
// write lock when there is one (waiting for the lock from a second
// connection would deadlock), else on connections of their own.
struct ConfigScope {
  Database& db;
  Transaction* held;
};

Result<Row> ReadConfig(ConfigScope s, const char* key) {
  std::vector<Value> args{std::string(key)};
  return s.held != nullptr ? s.held->Conn().QueryRow(kSelectConfig, args) : s.db.QueryRow(kSelectConfig, args);
}

// What InsertConfigOnce found in CONFIG afterwards, which may be another process's value and not
// the one passed in.
struct StoredConfig {
  std::string value;
  bool ours = false;  // this call wrote it
};

// Writes the value unless another writer was first, and answers what is
// stored: two processes starting on a fresh database end up with one value.
Result<StoredConfig> InsertConfigOnce(ConfigScope s, const char* key, const std::string& value) {
  auto run = [&](Connection& c) -> Result<StoredConfig> {
    // The insert changes one row when the key was free and none when it was taken; the select that
    // follows returns the winner in either case.
    auto ins = c.Exec("INSERT OR IGNORE INTO CONFIG (key, value) VALUES (?, ?)", {std::string(key), value});
    if (!ins.ok()) return ins.error();
    auto row = c.QueryRow(kSelectConfig, {std::string(key)});
    if (!row.ok()) return row.error();
    return StoredConfig{row->Text(0), *ins == 1};
  };
  // On a held transaction the commit is left to its owner, so the value is stored for good only if
  // that transaction commits.
  if (s.held != nullptr) return run(s.held->Conn());
  // shared_from_this needs the Database to be owned by a shared_ptr.
  auto tx = Transaction::Begin(s.db.shared_from_this(), true);
  if (!tx.ok()) return tx.error();
  auto out = run(tx->Conn());
  if (!out.ok()) return out;
  if (Status c = tx->Commit(); !c.ok()) return c.error();
  return out;
}

// Argon2 refuses salts under 8 bytes.
constexpr std::size_t kMinSaltSize = 8;

// Sixteen hex digits are the least accepted: "ab12" decodes to 2 bytes and is refused as too
// short.
Result<Bytes> DecodeSalt(const std::string& text) {
  auto salt = HexDecode(text);
  if (!salt) return Error("invalid hexadecimal salt");
  if (salt->size() < kMinSaltSize) return Error("salt too short");
  return *salt;
}

Status LockObjectsAndDeleteTokens(Connection& c);

// A salt that cannot be used (empty, NULL, not hexadecimal, too short)
// leaves every stored field unreadable for good: it is broken encryption
// state like any other, so everything is reset as after an undecryptable
// field, this time with a new salt. The salt is read again under the write
// lock, so that of two processes only the first replaces it.
Result<Bytes> replaceUnusableSalt(ConfigScope s, const Error& why) {
  auto run = [&](Connection& c) -> Result<Bytes> {
    auto row = c.QueryRow(kSelectConfig, {std::string(kSaltKey)});
    if (row.ok()) {
      // Another process may have repaired the salt while this one waited for the lock; its salt is
      // then used and nothing is deleted.
      if (auto salt = DecodeSalt(row->Text(0)); salt.ok()) return salt;
    } else if (!row.error().IsKind(kDbNoRows)) {
      // Only a missing row or an unusable salt leads on to the reset. Another read error, such as
      // a passing database failure, must not cost the user every token.
      return row.error();
    }
    log::Warnf("Stored argon2_salt is unusable ({}) - resetting all tokens and encryption parameters", why);
    // Deleting the old tokens and storing the new salt happen in one transaction, so no token
    // encrypted under the old salt is left beside the new one.
    if (Status reset = LockObjectsAndDeleteTokens(c); !reset.ok()) return reset.error();
    auto fresh = RandomBytes(kSaltSize);
    if (!fresh.ok()) return fresh.error();
    auto put = c.Exec("INSERT OR REPLACE INTO CONFIG (key, value) VALUES (?, ?)",
                      {std::string(kSaltKey), HexLower(*fresh)});
    if (!put.ok()) return put.error();
    return fresh;
  };
  if (s.held != nullptr) return run(s.held->Conn());
  auto tx = Transaction::Begin(s.db.shared_from_this(), true);
  if (!tx.ok()) return tx.error();
  auto out = run(tx->Conn());
  if (!out.ok()) {
    tx->Rollback();
    return out;
  }
  if (Status c = tx->Commit(); !c.ok()) return c.error();
  log::Info("Deleted all tokens and reset encryption parameters with a new salt");
  return out;
}

// Returns the decoded salt in one of three ways: the stored one if usable, a replacement after a
// reset if it is not, or a new one when no row exists.
Result<Bytes> getOrCreateSalt(ConfigScope s) {
  auto row = ReadConfig(s, kSaltKey);
  if (row.ok()) {
    auto salt = DecodeSalt(row->Text(0));
    if (salt.ok()) return salt;
    return replaceUnusableSalt(s, salt.error());
  }
  if (!row.error().IsKind(kDbNoRows)) return Error::Wrap("failed to query argon2_salt", row.error());
  auto fresh = RandomBytes(kSaltSize);
  if (!fresh.ok()) return fresh.error();
  auto stored = InsertConfigOnce(s, kSaltKey, HexLower(*fresh));
  if (!stored.ok()) return stored.error();
  // Decodes what is stored, not `fresh`: if another process inserted first, both must go on with
  // that process's salt.
  return DecodeSalt(stored->value);
}

Result<std::string> getOrCreateInstallationID(ConfigScope s) {
  auto row = ReadConfig(s, kInstallationIdKey);
  if (row.ok()) return row->Text(0);
  if (!row.error().IsKind(kDbNoRows)) return Error::Wrap("failed to query installation_id", row.error());
  auto fresh = RandomBytes(kInstallationIdSize);
  if (!fresh.ok()) return fresh.error();
  auto stored = InsertConfigOnce(s, kInstallationIdKey, HexLower(*fresh));
  if (!stored.ok()) return stored.error();
  if (stored->ours) log::Info("Generated new installation ID for encryption");
  return stored->value;
}

// The stored key source; `source` is recorded when none is stored.
Result<std::string> getOrSetKeySource(ConfigScope s, const std::string& source) {
  auto row = ReadConfig(s, kKeySourceKey);
  if (row.ok()) return row->Text(0);
  if (!row.error().IsKind(kDbNoRows)) return Error::Wrap("failed to query key_source", row.error());
  auto stored = InsertConfigOnce(s, kKeySourceKey, source);
  if (!stored.ok()) return Error::Wrap("failed to store key_source", stored.error());
  if (stored->ours) log::Infof("Key Source: {}", stored->value);
  return stored->value;
}

// Picks the identifier that goes into the key. The source recorded at first use wins over what is
// detected now: with 'installation' stored, a hardware identifier that becomes available later is
// ignored, so that existing tokens stay readable.
Result<std::string> resolveMachineID(ConfigScope s) {
  std::string detected = kSourceHardware;
  std::string id;
  auto hw = GetMachineID();
  if (hw.ok()) {
    id = *hw;
  } else {
    log::Warnf("Hardware machine ID not available: {}, using installation ID fallback", hw.error());
    auto inst = getOrCreateInstallationID(s);
    if (!inst.ok()) return Error::Wrap("failed to get or create installation ID", inst.error());
    id = *inst;
    detected = kSourceInstallation;
  }
  auto stored = getOrSetKeySource(s, detected);
  if (!stored.ok()) return Error::Wrap("failed to get or set key_source", stored.error());
  // The usual case, and also the first run, when the detected source has just been recorded.
  if (*stored == detected) return id;

  log::Infof("Key source mismatch: stored='{}', detected='{}'. Using stored source for consistency.", *stored,
             detected);
  // Reached only when 'installation' was detected, which means that GetMachineID failed, so
  // hw.error() is valid here. Falling back to the installation identifier would give a key that
  // does not fit the stored tokens.
  if (*stored == kSourceHardware) {
    return Error::Wrap("key_source is 'hardware' but hardware ID unavailable", hw.error());
  }
  // Any stored text other than 'hardware' ends up here and is treated as 'installation'.
  auto inst = getOrCreateInstallationID(s);
  if (!inst.ok()) return Error::Wrap("key_source is 'installation' but installation ID unavailable", inst.error());
  return *inst;
}

// Locks every object that is not expired, deletes every token and the key
// parameters but the salt: what every reset does, on a connection that
// holds the write lock.
Status LockObjectsAndDeleteTokens(Connection& c) {
  // The NULL test is needed because in SQL NULL != 'x' is not true, so objects without a status
  // would otherwise be skipped.
  auto objects = c.Exec(
      "UPDATE PKCS11_OBJECT SET CKA_CERT_STATUS = ? WHERE CKA_CERT_STATUS IS NULL OR CKA_CERT_STATUS != ?",
      {std::string(kStatusLocked), std::string(kStatusExpired)});
  // Only logged, so that a failure on the object table, which this code does not create, cannot
  // keep the tokens from being deleted.
  if (!objects.ok()) log::Warnf("Failed to mark all certificates as LOCKED: {}", objects.error());
  auto tokens = c.Exec("DELETE FROM OAUTH_TOKENS");
  if (!tokens.ok()) return Prefixed("database_error", tokens.error());
  (void)c.Exec("DELETE FROM CONFIG WHERE key IN (?, ?)",
               {std::string(kKeySourceKey), std::string(kInstallationIdKey)});
  return Ok();
}

// The key for what CONFIG and the environment say now, recording the
// parameters that are missing, as a construction does.
Result<Bytes> deriveInitialKey(ConfigScope s) {
  // The salt comes first because replacing an unusable one deletes key_source and installation_id.
  // Resolved earlier, the identifier could belong to rows that are gone by the time the key is
  // derived.
  auto salt = getOrCreateSalt(s);
  if (!salt.ok()) return Error::Wrap("failed to get or create salt", salt.error());
  auto machine_id = resolveMachineID(s);
  if (!machine_id.ok()) return machine_id.error();
  auto key = DeriveKey(*machine_id, *salt);
  if (!key.ok()) return Error::Wrap("failed to derive encryption key", key.error());
  return key;
}

// The encrypted fields, in the order every read decrypts them.
struct FieldInfo {
  // `column` finds the field in a selected row, `label` and `final_warning` go to the log, and
  // `read_failure` becomes the text of the error that the caller gets.
  Col column;
  const char* label;
  const char* final_warning;
  const char* read_failure;
};
// Same order as the destination array in decryptRow, which pairs the two by index; a mismatch
// would put one secret into another's member.
constexpr std::array<FieldInfo, 3> kFields{{
    {kAccess, "token",
     "Decryption still failed with re-derived key - tokens corrupted or tampered, resetting encryption",
     "encryption parameters changed, all tokens and encryption reset"},
    {kRefresh, "refresh token",
     "Refresh token decryption still failed with re-derived key - partial corruption, resetting encryption",
     "failed to decrypt refresh token, all tokens and encryption reset"},
    {kVerifier, "code verifier",
     "Code verifier decryption still failed with re-derived key - partial corruption, resetting encryption",
     "failed to decrypt code verifier, all tokens and encryption reset"},
}};

// Holds one derived key for all rows. An operation takes the key through ensureKey or, for writes
// after a reset, through deriveKeyAfterReset, and replaceKey is the one place that changes it
// after construction.
class tokenRepo final : public TokenRepository {
 public:
  tokenRepo(std::shared_ptr<Database> database, std::optional<Bytes> field_key) : db(std::move(database)) {
    if (field_key) {
      key = std::move(*field_key);
      keyReady = true;
    }
  }
  // OPENSSL_cleanse wipes the key in a way the compiler does not drop, as it might a plain memset
  // before the memory is freed.
  ~tokenRepo() override { OPENSSL_cleanse(key.data(), key.size()); }
  tokenRepo(const tokenRepo&) = delete;
  tokenRepo& operator=(const tokenRepo&) = delete;

  // Reads the row, hands it to `update` and writes the answer, all under one write lock, so no
  // other process can change the token in between. `update` runs with the lock held: it keeps
  // other writers waiting and must not write through this repository itself, since that would wait
  // for the same lock.
  Status AtomicTokenUpdate(const std::string& user_name, const std::string& env_key,
                           const TokenUpdate& update) override {
    auto tx = LockForWrite(*db, [&] { log::Debugf("Acquiring write lock for {} ({})", user_name, env_key); });
    if (!tx.ok()) return tx.error();
    log::Debugf("Write lock acquired for {} ({})", user_name, env_key);

    // There is no Rollback on this path: a field that could not be decrypted may already have led
    // to a reset committed on this transaction.
    auto current = readTokenInsideTx(*tx, user_name, env_key);
    if (!current.ok()) return current.error();
    auto next = update(*current);
    if (!next.ok()) {
      tx->Rollback();
      return next.error();
    }
    if (Status w = writeTokenInsideTx(*tx, user_name, *next); !w.ok()) {
      tx->Rollback();
      return w;
    }
    // Also reached when `update` gave no token. The commit then still keeps CONFIG rows written on
    // this transaction while the key was derived.
    return commitTx(*tx, user_name);
  }

  // Unlike a reset, this leaves the objects and the key parameters as they are, so the key in
  // memory stays valid for later writes.
  Status DeleteAllTokens() override {
    auto tx = LockForWrite(*db, [] {});
    if (!tx.ok()) return tx.error();
    auto del = tx->Conn().Exec("DELETE FROM OAUTH_TOKENS");
    if (!del.ok()) return Prefixed("database_error", del.error());
    return tx->Commit();
  }

  // Removes one user's token in one environment and locks the matching objects in the same
  // transaction. Deleting a pair that has no row succeeds.
  Status DeleteToken(const std::string& user_name, const std::string& env_key) override {
    auto tx = LockForWrite(*db, [&] {
      log::Debugf("Acquiring write lock for token deletion {} ({})", user_name, env_key);
    });
    if (!tx.ok()) return tx.error();
    Connection& c = tx->Conn();
    auto locked = c.Exec(
        "UPDATE PKCS11_OBJECT SET CKA_CERT_STATUS = ? WHERE CKA_APPLICATION = ? AND CKA_CERT_USER_NAME = ? "
        "AND (CKA_CERT_STATUS IS NULL OR CKA_CERT_STATUS != ?)",
        {std::string(kStatusLocked), env_key, user_name, std::string(kStatusExpired)});
    if (!locked.ok()) {
      log::Warnf("Failed to mark certificates as LOCKED for user={} env={}: {}", user_name, env_key, locked.error());
    }
    auto del = c.Exec("DELETE FROM OAUTH_TOKENS WHERE user_name = ? AND env_key = ?", {user_name, env_key});
    if (!del.ok()) return Prefixed("database_error", del.error());
    Status done = tx->Commit();
    if (done.ok()) log::Infof("Deleted token for user={} env={} and marked certificates as LOCKED", user_name, env_key);
    return done;
  }

  // A missing row is an error here, while AtomicTokenUpdate passes it on as nullopt. No
  // transaction is held, so a reset started by the decryption takes the write lock itself.
  Result<TokenDetails> GetToken(const std::string& user_name, const std::string& env_key) override {
    auto row = db->QueryRow(kSelectToken, {user_name, env_key});
    if (!row.ok()) return Prefixed("database_error", row.error());
    return decryptRow(*row, nullptr, nullptr);
  }

  Result<std::map<std::string, TokenDetails>> GetTokens() override {
    auto rows = db->Query(kSelectAllTokens);
    if (!rows.ok()) return Prefixed("database_error", rows.error());
    std::map<std::string, TokenDetails> out;
    for (const Row& row : *rows) {
      // Stays empty when no reset was run, which tells that case from a reset that ran and failed.
      std::optional<Status> reset;
      auto token = decryptRow(row, nullptr, &reset);
      if (!token.ok()) {
        // Every token is gone after a reset; when the reset itself failed the
        // caller must not take the empty answer for "no accounts".
        if (reset && !reset->ok()) {
          return Error::Wrap("failed to delete all tokens and reset encryption", reset->error());
        }
        return std::map<std::string, TokenDetails>{};
      }
      // User "ann" in environment "prod" is found under "ann:prod".
      out[token->UserName + ":" + token->EnvKey] = std::move(token).value();
    }
    return out;
  }

  Status SaveToken(const TokenDetails& token) override {
    // Must come before the lock is taken: without a held transaction, deriving the key may open a
    // write transaction of its own, which would wait for the lock this method already had.
    auto fields = encryptFields(token, nullptr);
    if (!fields.ok()) return Prefixed("encryption_error", fields.error());
    log::Debugf("Saving token for {}:{}", token.UserName, token.EnvKey);
    auto tx = LockForWrite(*db, [] {});
    if (!tx.ok()) return tx.error();
    if (auto w = upsert(tx->Conn(), token, *fields); !w.ok()) return Prefixed("database_error", w.error());
    if (Status c = tx->Commit(); !c.ok()) return Error::Wrap("failed to commit transaction", c.error());
    log::Debugf("Saved token for {}:{}", token.UserName, token.EnvKey);
    return Ok();
  }

 private:
  using Encrypted = std::array<std::string, 3>;

  // Many threads may decrypt at once; the shared lock only keeps replaceKey from wiping the key
  // during use.
  Result<std::string> decryptShared(const std::string& field) {
    std::shared_lock lock(keyMutex);
    return Decrypt(field, key);
  }

  // Derives the key at its first use when the construction did not.
  Status ensureKey(Transaction* held) {
    if (keyReady.load()) return Ok();
    std::lock_guard once(deriveMutex);
    // Checked again because another thread may have finished the derivation while this one waited
    // for deriveMutex. After a failure the flag stays false, so the next use tries again.
    if (keyReady.load()) return Ok();
    auto fresh = deriveInitialKey(ConfigScope{*db, held});
    if (!fresh.ok()) return fresh.error();
    replaceKey(std::move(fresh).value());
    return Ok();
  }

  Result<Encrypted> encryptFields(const TokenDetails& t, Transaction* held) {
    // Tested before ensureKey, because after a reset keyReady is still true and ensureKey would
    // accept the outdated key.
    if (keyStale.load()) {
      if (Status k = deriveKeyAfterReset(held); !k.ok()) return k.error();
    } else if (Status k = ensureKey(held); !k.ok()) {
      return k.error();
    }
    // Taken only now, since replaceKey needs the same mutex exclusively and would block on a lock
    // held by this thread. It then spans the loop, so all three fields are encrypted under one
    // key.
    std::shared_lock lock(keyMutex);
    Encrypted out;
    const std::array<const std::string*, 3> plain{&t.AccessToken, &t.RefreshToken, &t.CodeVerifier};
    for (std::size_t i = 0; i < plain.size(); ++i) {
      auto e = Encrypt(*plain[i], key);
      if (!e.ok()) return e.error();
      out[i] = std::move(e).value();
    }
    return out;
  }

  // f[0], f[1] and f[2] are the access token, refresh token and code verifier, in the order
  // encryptFields fills them. The whole row is replaced, not merged with the old one.
  static Status upsert(Connection& c, const TokenDetails& t, const Encrypted& f) {
    auto r = c.Exec(kUpsertToken,
                    {t.UserName, t.UserID, f[0], f[1], f[2], t.ExpiresIn, t.ExpiryTime, t.EnvKey});
    return r.ok() ? Ok() : Status(r.error());
  }

  // The three fields decrypted, or the failed field's text. `reset`
  // receives the outcome of a reset when one was run.
  Result<TokenDetails> decryptRow(const Row& row, Transaction* held, std::optional<Status>* reset) {
    // The plain columns are copied first because the user name and environment appear in the log
    // lines of the decryption. The first field that fails ends the loop, and no partly filled
    // record is returned.
    TokenDetails t;
    t.UserName = row.Text(kUserName);
    t.UserID = row.Text(kUserId);
    t.ExpiresIn = row.Int(kExpiresIn);
    t.ExpiryTime = row.Int(kExpiryTime);
    t.EnvKey = row.Text(kEnvKey);
    std::array<std::string*, 3> dest{&t.AccessToken, &t.RefreshToken, &t.CodeVerifier};
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto plain = decryptWithRetry(row.Text(kFields[i].column), kFields[i], t.UserName, t.EnvKey, held, reset);
      if (!plain.ok()) return Error::Wrap(kFields[i].read_failure, plain.error());
      *dest[i] = std::move(plain).value();
    }
    return t;
  }

  // The second attempt covers a key in memory that no longer fits CONFIG, for instance because
  // another process has since reset the parameters. Each field gets one retry; after that the data
  // counts as lost.
  Result<std::string> decryptWithRetry(const std::string& field, const FieldInfo& info, const std::string& user_name,
                                       const std::string& env_key, Transaction* held, std::optional<Status>* reset) {
    // Without a key there is nothing to retry with, and nothing to reset.
    if (Status k = ensureKey(held); !k.ok()) return k.error();
    auto first = decryptShared(field);
    if (first.ok()) return first;
    log::Warnf("Decryption failed for {} {}:{}, attempting with re-derived key", info.label, user_name, env_key);

    // When no key can be derived there is no second attempt: the reset runs at once and the caller
    // gets the error of the first decryption.
    if (Status rd = reDeriveKey(held); !rd.ok()) {
      log::Errorf("Failed to re-derive key: {}", rd.error());
      log::Info(kResetNotice);
      runReset(held, reset);
      return first.error();
    }
    auto second = decryptShared(field);
    if (!second.ok()) {
      log::Warn(info.final_warning);
      log::Info(kResetNotice);
      runReset(held, reset);
      return second.error();
    }
    log::Infof("Successfully decrypted {} with re-derived key for {}:{}", info.label, user_name, env_key);
    return second;
  }

  void runReset(Transaction* held, std::optional<Status>* outcome) {
    Status s = deleteAllTokensAndResetEncryption(held);
    if (!s.ok()) log::Errorf("Failed to delete all tokens and reset encryption: {}", s.error());
    // Set only after a successful reset, as only then are the parameters behind the key in memory
    // deleted. The next encryptFields sees the flag and derives a new key.
    if (s.ok()) keyStale = true;
    if (outcome != nullptr) *outcome = s;
  }

  // Derives the key again from what CONFIG and the environment say now.
  Status reDeriveKey(Transaction* held) {
    // Differs from deriveInitialKey in that the stored source decides which identifier is looked
    // up at all: with 'installation' stored, the hardware is not asked.
    ConfigScope s{*db, held};
    auto salt = getOrCreateSalt(s);
    if (!salt.ok()) return Error::Wrap("failed to get salt", salt.error());
    // 'hardware' is only the default for a missing row; a stored source is returned unchanged.
    auto source = getOrSetKeySource(s, kSourceHardware);
    if (!source.ok()) return Error::Wrap("failed to get key_source", source.error());
    std::string id;
    if (*source == kSourceHardware) {
      auto hw = GetMachineID();
      if (!hw.ok()) return Error::Wrap("key_source is 'hardware' but hardware ID unavailable", hw.error());
      id = *hw;
    } else {
      auto inst = getOrCreateInstallationID(s);
      if (!inst.ok()) return Error::Wrap("key_source is 'installation' but installation ID unavailable", inst.error());
      id = *inst;
    }
    auto fresh = DeriveKey(id, *salt);
    if (!fresh.ok()) return Error::Wrap("failed to derive encryption key", fresh.error());
    replaceKey(std::move(fresh).value());
    log::Infof("Re-derived encryption key with current environment parameters using key_source='{}'", *source);
    return Ok();
  }

  // After a reset the key in memory belongs to parameters that no other
  // process can derive any more (a deleted installation identifier):
  // tokens written with it would be lost at the next read elsewhere. The
  // first write after a reset therefore takes the parameters as the next
  // construction does.
  Status deriveKeyAfterReset(Transaction* held) {
    auto fresh = deriveInitialKey(ConfigScope{*db, held});
    if (!fresh.ok()) return fresh.error();
    replaceKey(std::move(fresh).value());
    log::Info("Derived encryption key for the parameters set after the reset");
    return Ok();
  }

  // The exclusive lock waits until running encryptions and decryptions are done. The old bytes are
  // wiped before the assignment, which could otherwise free them unwiped, and the flags change
  // under the same lock as the key.
  void replaceKey(Bytes fresh) {
    std::unique_lock lock(keyMutex);
    OPENSSL_cleanse(key.data(), key.size());
    key = std::move(fresh);
    keyStale = false;
    keyReady = true;
  }

  // Deletes every token and the key parameters but the salt, and locks
  // every object that is not expired. With `held`, runs on that
  // transaction and ends it.
  Status deleteAllTokensAndResetEncryption(Transaction* held) {
    constexpr const char* kBroken = "Encryption permanently broken - resetting all tokens and encryption parameters";
    // Keeps a transaction begun here alive to the end of the function; `tx` points either into it
    // or to the caller's.
    std::optional<Transaction> own;
    Transaction* tx = held;
    if (tx == nullptr) {
      auto locked = LockForWrite(*db, [&] { log::Warn(kBroken); });
      if (!locked.ok()) return locked.error();
      own.emplace(std::move(locked).value());
      tx = &*own;
    } else {
      log::Warn(kBroken);
    }
    if (Status reset = LockObjectsAndDeleteTokens(tx->Conn()); !reset.ok()) {
      tx->Rollback();
      return reset;
    }
    // This also ends a transaction passed in by the caller, who must not write on it afterwards;
    // AtomicTokenUpdate returns the read error straight away.
    Status done = tx->Commit();
    if (done.ok()) log::Info("Deleted all tokens and reset encryption parameters for fresh start");
    return done;
  }

  // The row as stored now, read on the transaction's connection.
  Result<std::optional<TokenDetails>> readTokenInsideTx(Transaction& tx, const std::string& user_name,
                                                       const std::string& env_key) {
    // Read after the write lock was taken, so a token that another process refreshed in the
    // meantime is seen and `update` can decide that nothing is left to do.
    auto row = tx.Conn().QueryRow(kSelectToken, {user_name, env_key});
    if (!row.ok()) {
      if (row.error().IsKind(kDbNoRows)) return std::optional<TokenDetails>{};
      return Prefixed("database_error", row.error());
    }
    auto token = decryptRow(*row, &tx, nullptr);
    if (!token.ok()) return token.error();
    log::Debugf("Re-read token inside lock for {}. Current expiry: {}", user_name, token->ExpiryTime);
    return std::optional<TokenDetails>(std::move(token).value());
  }

  // The row written is chosen by the UserName and EnvKey inside `next`; `user_name` serves only
  // the log.
  Status writeTokenInsideTx(Transaction& tx, const std::string& user_name, const std::optional<TokenDetails>& next) {
    if (!next) {
      log::Debugf("No update needed for {} inside lock (likely another process updated it)", user_name);
      return Ok();
    }
    log::Infof("Saving refreshed token for {} after successful update", user_name);
    // The transaction is passed on because encrypting may have to read or write CONFIG, and a
    // second connection would wait for the lock held here.
    auto fields = encryptFields(*next, &tx);
    if (!fields.ok()) return fields.error();
    if (Status w = upsert(tx.Conn(), *next, *fields); !w.ok()) {
      return Error::Wrap("failed to save token in transaction", w.error());
    }
    return Ok();
  }

  static Status commitTx(Transaction& tx, const std::string& user_name) {
    Status done = tx.Commit();
    if (done.ok()) log::Debugf("Transaction committed and lock released for {}", user_name);
    return done;
  }

  std::shared_ptr<Database> db;
  // Read under a shared and replaced under an exclusive lock on keyMutex; empty until the first
  // derivation when construction did not supply it.
  Bytes key;
  std::shared_mutex keyMutex;
  // Set by a reset, cleared when `key` is derived again.
  std::atomic<bool> keyStale{false};
  // False until `key` holds a derived key.
  std::atomic<bool> keyReady{false};
  // Lets one thread at a time run the first derivation. It is separate from keyMutex because
  // replaceKey takes that one during the derivation.
  std::mutex deriveMutex;
};

}  // namespace

// CONFIG must exist before the key is derived, since the derivation reads and fills it. With kNow
// a failed derivation fails the construction; otherwise it shows up at the first token that is
// encrypted or decrypted.
Result<std::shared_ptr<TokenRepository>> NewTokenRepository(std::shared_ptr<Database> db, KeyDerivation when) {
  if (!db) return Error("no database");
  if (auto r = db->Exec(kCreateTokensTable); !r.ok()) return Prefixed("sqlite_tokens_table_creation_error", r.error());
  if (auto r = db->Exec(kCreateConfigTable); !r.ok()) return Prefixed("sqlite_config_table_creation_error", r.error());
  std::optional<Bytes> key;
  if (when == KeyDerivation::kNow) {
    auto derived = deriveInitialKey(ConfigScope{*db, nullptr});
    if (!derived.ok()) return derived.error();
    key = std::move(derived).value();
  }
  return std::shared_ptr<TokenRepository>(std::make_shared<tokenRepo>(std::move(db), std::move(key)));
}

}  // namespace zorv::store
