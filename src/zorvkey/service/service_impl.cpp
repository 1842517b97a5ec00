/*
 * Answers object searches and attribute reads from the PKCS#11 repository and keeps that
 * repository filled from the platform. Without OAuth, the first read loads the credentials once
 * through initialize. With OAuth, GetHandles runs a throttled sync that walks the stored tokens,
 * fetches each due account's certificates, turns each into a certificate, public key and private
 * key object, and updates their status. syncMutex_ keeps syncs and Unsync apart within the
 * process, throttleMutex_ guards the per-account time maps, and the optional shared state lets
 * processes on one store claim work and see each other's results.
 */
#include "zorvkey/service/service_impl.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <thread>
#include <utility>

#include "common/duration.h"
#include "common/encoding.h"
#include "log/log.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::service {

namespace {

// Gives the time as a plain integer, so that the last global sync can sit in an atomic and be read
// without a lock.
std::int64_t UnixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string Elapsed(std::chrono::nanoseconds d) { return FormatDuration(RoundToSeconds(d)); }

// The usual name of a certificate's signature algorithm; the OID when the
// algorithm has none.
std::string SignatureAlgorithmName(const X509* cert) {
  int md = NID_undef;
  int pk = NID_undef;
  // Fails when OpenSSL cannot resolve the algorithm. A pair it resolves but the table lacks also
  // falls through to the OID below.
  if (X509_get_signature_info(const_cast<X509*>(cert), &md, &pk, nullptr, nullptr) == 1) {
    struct Row {
      int pk, md;
      const char* name;
    };
    static constexpr Row kNames[] = {
        {EVP_PKEY_RSA, NID_md5, "MD5-RSA"},          {EVP_PKEY_RSA, NID_sha1, "SHA1-RSA"},
        {EVP_PKEY_RSA, NID_sha256, "SHA256-RSA"},    {EVP_PKEY_RSA, NID_sha384, "SHA384-RSA"},
        {EVP_PKEY_RSA, NID_sha512, "SHA512-RSA"},    {EVP_PKEY_RSA_PSS, NID_sha256, "SHA256-RSAPSS"},
        {EVP_PKEY_RSA_PSS, NID_sha384, "SHA384-RSAPSS"}, {EVP_PKEY_RSA_PSS, NID_sha512, "SHA512-RSAPSS"},
        {EVP_PKEY_DSA, NID_sha1, "DSA-SHA1"},        {EVP_PKEY_DSA, NID_sha256, "DSA-SHA256"},
        {EVP_PKEY_EC, NID_sha1, "ECDSA-SHA1"},       {EVP_PKEY_EC, NID_sha256, "ECDSA-SHA256"},
        {EVP_PKEY_EC, NID_sha384, "ECDSA-SHA384"},   {EVP_PKEY_EC, NID_sha512, "ECDSA-SHA512"},
        {EVP_PKEY_ED25519, NID_undef, "Ed25519"},
    };
    for (const Row& r : kNames) {
      if (r.pk == pk && r.md == md) return r.name;
    }
  }
  // Drops what the failed lookup may have left in the thread's OpenSSL error queue, so that a
  // later call does not report it as its own.
  ERR_clear_error();
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert);
  const ASN1_OBJECT* obj = nullptr;
  if (alg != nullptr) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  char buf[128] = {};
  // The last argument asks for the dotted number instead of a name. "0" stands in when there is no
  // OID or it cannot be written.
  if (obj == nullptr || OBJ_obj2txt(buf, sizeof buf, obj, 1) <= 0) return "0";
  return buf;
}

std::string KeyTypeName(const EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

// The account tags of a key object, each only when not empty.
void TagEnv(types::IObject& o, const std::string& envKey, const std::string& userName) {
  if (!envKey.empty()) o.SetAttributeValue(CKA_APPLICATION, envKey);
  if (!userName.empty()) o.SetAttributeValue(types::CKA_CERT_USER_NAME, userName);
}

struct KeyPair {
  std::unique_ptr<types::IObject> pub;
  std::unique_ptr<types::IObject> priv;
};

// Both objects are built from the certificate's public key; no private key material is involved
// here. The type decides the constructors, and a key that is neither "EC" nor "RSA", Ed25519 for
// instance, is an error that names its type. The caller gets both objects or none.
Result<KeyPair> buildKeyObjects(const std::string& id, X509* cert) {
  // Borrowed from the certificate: it must not be freed here, and cert must stay alive while the
  // objects are built.
  const EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) {
    ERR_clear_error();
    return Error("unsupported public key type: <nil>");
  }
  KeyPair kp;
  auto validity = types::CertificateValidity(cert);
  if (EVP_PKEY_is_a(key, "EC")) {
    auto pub = types::NewECDSAPublicKey(id, id, key, validity);
    if (!pub) return Error::Wrap("failed to create ECDSA public key object", pub.error());
    auto priv = types::NewECDSAPrivateKey(id, id, key, validity);
    if (!priv) return Error::Wrap("failed to create ECDSA private key object", priv.error());
    kp.pub = std::move(*pub);
    kp.priv = std::move(*priv);
    return kp;
  }
  if (EVP_PKEY_is_a(key, "RSA")) {
    auto pub = types::NewRSAPublicKey(id, id, key, validity);
    if (!pub) return Error::Wrap("failed to create RSA public key object", pub.error());
    auto priv = types::NewRSAPrivateKey(id, id, key, validity);
    if (!priv) return Error::Wrap("failed to create RSA private key object", priv.error());
    kp.pub = std::move(*pub);
    kp.priv = std::move(*priv);
    return kp;
  }
  return Error(fmt::format("unsupported public key type: {}", KeyTypeName(key)));
}

}  // namespace

// The one spelling of an account's key, used for the time maps, the token store and the shared
// state alike. User "alice" in "prod" gives "alice:prod"; without a user it is just "prod".
// Changing the form would cut accounts off from tokens already stored under it.
std::string AccountKey(const std::string& envKey, const std::string& userName) {
  if (userName.empty()) return envKey;
  return userName + ":" + envKey;
}

std::shared_ptr<Service> NewService(std::shared_ptr<remote::Client> sscli,
                                    std::shared_ptr<store::PKCS11Repository> pkcs11Repo,
                                    std::shared_ptr<oauth::TokenManager> tokenMgr, bool offline, bool oauth,
                                    std::shared_ptr<store::SyncState> shared) {
  return std::make_shared<service>(std::move(sscli), std::move(pkcs11Repo), std::move(tokenMgr), offline, oauth,
                                   std::move(shared));
}

service::service(std::shared_ptr<remote::Client> sscli, std::shared_ptr<store::PKCS11Repository> pkcs11Repo,
                 std::shared_ptr<oauth::TokenManager> tokenMgr, bool offline, bool oauth,
                 std::shared_ptr<store::SyncState> shared)
    : sscli_(std::move(sscli)),
      pkcs11Repo_(std::move(pkcs11Repo)),
      tokenMgr_(std::move(tokenMgr)),
      shared_(std::move(shared)),
      offlineMode_(offline),
      oauthEnabled_(oauth) {}

void service::ClearSADCache() { sscli_->ClearSADCache(); }

void service::ClearSyncCooldown(const std::string& envKey, const std::string& userName) {
  std::string key = AccountKey(envKey, userName);
  {
    // The lock covers the map alone and is gone before the shared state is called.
    std::lock_guard l(throttleMutex_);
    lastRefreshAttemptMap_.erase(key);
  }
  // A sign-in is news to every process: the next search anywhere syncs.
  if (shared_) shared_->Forget(key);
  log::Debugf("Sync: Failure cooldown cleared for {} after successful login", key);
}

Result<bool> service::HasObject(CK_OBJECT_HANDLE handle) {
  // Reads go through initialize first, so a repository that could not be loaded gives an error and
  // not a misleading "no such object".
  if (Status s = initialize(); !s.ok()) return s.error();
  return pkcs11Repo_->HasObject(handle);
}

Result<std::vector<types::Attribute>> service::GetAttributes(CK_OBJECT_HANDLE handle,
                                                             const std::vector<CK_ATTRIBUTE_TYPE>& types) {
  if (Status s = initialize(); !s) return s.error();
  return pkcs11Repo_->GetAttributes(handle, types);
}

// The sync is best effort: if it fails, a warning is logged and the search is answered from what
// the repository already holds. Only a failed initialize or a failed repository search reaches the
// caller as an error.
Result<std::vector<CK_OBJECT_HANDLE>> service::GetHandles(const std::vector<types::Attribute>& tmpl) {
  log::Debugf("GetHandles called: search_request_received");
  if (Status s = initialize(); !s) return s.error();
  if (oauthEnabled_) {
    log::Debugf("OAuth mode: GetHandles will trigger sync of tokens and certificates if needed");
    auto since = [this] { return std::chrono::nanoseconds(UnixNanos(Now()) - lastGlobalSync_.load()); };
    // Searches come in bursts; the stamp is read without a lock first.
    if (auto elapsed = since(); elapsed <= kGlobalSyncThrottle) {
      log::Debugf("Skipping sync cycle: last global sync was {} ago (throttle 10s)", Elapsed(elapsed));
    } else {
      std::lock_guard l(syncMutex_);
      // Checked again under the lock, because another search may have synced while this one
      // waited. If two searches both find the stamp 11 s old, the first syncs and renews it; the
      // second then sees a fresh stamp and goes straight to the repository.
      if (since() > kGlobalSyncThrottle) {
        log::Debugf("Triggering sync cycle for handles");
        if (Status s = syncTokensAndCertificatesInternal(); !s) {
          log::Warnf("Sync tokens and certificates failed: {}", s.error());
        }
        // Stamped after the sync and also when it failed, so the throttle runs from the end of a
        // slow cycle and a failing store is not asked again by each search of a burst.
        lastGlobalSync_.store(UnixNanos(Now()));
      }
    }
  }
  return pkcs11Repo_->GetHandles(tmpl);
}

Status service::SetAttributes(CK_OBJECT_HANDLE, const std::vector<types::Attribute>&) { return Ok(); }

Status service::UpdateHandleStatus(const std::string& envKey, const std::string& userName,
                                   const std::string& status) {
  return pkcs11Repo_->UpdateStatus(envKey, userName, status);
}

Status service::Unsync(const std::string& envKey, const std::string& userName) {
  if (envKey.empty() || userName.empty()) return Error("envKey and userName are required");
  // Waits for a sync running in this process to end, so that it cannot store objects of the
  // account while they are being deleted. throttleMutex_ is taken inside this lock, the same order
  // as in a sync; keep it so to avoid a deadlock.
  std::lock_guard l(syncMutex_);
  log::Infof("Unsync requested for env={}", envKey);
  std::string key = AccountKey(envKey, userName);
  if (oauthEnabled_) {
    // The token goes first: a sync in another process looks for it again before writing and drops
    // its result when it is gone. If this deletion fails, the credentials are left alone.
    if (Status s = tokenMgr_->Delete(key); !s) {
      return Error::Wrap(fmt::format("failed to delete token during unsync for {}", key), s.error());
    }
  }
  if (Status s = pkcs11Repo_->DeleteByUser(envKey, userName); !s) {
    return Error::Wrap(fmt::format("failed to delete credentials during unsync for {}", key), s.error());
  }
  {
    std::lock_guard t(throttleMutex_);
    // Both stamps go, so that the same account can sync at once if it signs in again, instead of
    // waiting out a cooldown from its former life.
    lastSyncMap_.erase(key);
    lastRefreshAttemptMap_.erase(key);
  }
  if (shared_) shared_->Forget(key);
  log::Infof("Unsync completed for env={}", envKey);
  return Ok();
}

// Runs its body until it succeeds once. The flag is tested without the lock for the common case
// and again under it, so that threads arriving together load only once. On an error the flag stays
// false and the next call tries again.
Status service::initialize() {
  if (initialized_.load()) return Ok();
  std::lock_guard l(mutex_);
  if (initialized_.load()) return Ok();
  log::Debugf("initializing pkcs11 database");
  if (oauthEnabled_) {
    log::Infof("OAuth mode enabled, initial sync will be handled during handle search");
  } else {
    // Another process of this store may have loaded the credentials just
    // now, or be loading them: its objects serve this process too.
    if (shared_) {
      bool waited = false;
      // Ends in one of two ways: another process has finished a load, which is then used as it is,
      // or this one wins the claim and loads itself. The empty key stands for the whole credential
      // list, which belongs to no single account in this mode. mutex_ is held meanwhile, so other
      // threads needing the first load wait too.
      for (;;) {
        if (syncedElsewhere("")) {
          initialized_.store(true);
          return Ok();
        }
        if (shared_->TryClaim("")) {
          // The other load may have ended between the look and the claim.
          if (!syncedElsewhere("")) break;
          shared_->Release("");
          initialized_.store(true);
          return Ok();
        }
        if (!waited) log::Infof("Waiting for another process that is loading the credentials");
        waited = true;
        std::this_thread::sleep_for(kSharedSyncPoll);
      }
    }
    log::Debugf("Traditional authentication mode, fetching certificates");
    auto listing = sscli_->GetAllCertificates(remote::CallContext{}, remote::ListQueryOption{});
    if (!listing) {
      // Gives the claim up on failure, so that a waiting process can try the load itself; the
      // failed insert below does the same.
      if (shared_) shared_->Release("");
      return Error::Wrap("failed to initialize pkcs11 database", listing.error());
    }
    // Empty environment and user leave the objects without account tags, since this mode knows no
    // accounts.
    auto objects = parseCertificatesWithEnv(listing->certificates, "", "");
    for (const auto& o : objects) {
      auto h = pkcs11Repo_->Insert(o->Attributes());
      if (!h) {
        if (shared_) shared_->Release("");
        return Error::Wrap("failed to insert record during initialization", h.error());
      }
    }
    // Records the finish time that syncedElsewhere reads in other processes. It must come after
    // the inserts, or they would search a store that is still being filled.
    if (shared_) shared_->Complete("", Now());
    log::Debugf("pkcs11 database initialized with {} pkcs11 objects", objects.size());
  }
  initialized_.store(true);
  return Ok();
}

// Expects syncMutex_ to be held by the caller. Only a failure to list the tokens is returned;
// trouble with one account is logged and stamped in syncSingleToken, so it does not keep the
// others from syncing.
Status service::syncTokensAndCertificatesInternal() {
  if (!oauthEnabled_) return Ok();
  log::Debugf("Syncing tokens and certificates");
  auto tokens = tokenMgr_->GetAll();
  if (!tokens) {
    log::Errorf("Sync: Failed to get tokens from database: {}", tokens.error());
    return tokens.error();
  }
  log::Debugf("Found {} tokens in database for sync", tokens->size());
  for (const auto& [key, token] : *tokens) {
    if (shouldSyncToken(key)) syncSingleToken(key, token);
  }
  return Ok();
}

// True when the shared state holds a completed sync of this key younger than kSyncCooldown. With
// the 5 minutes the log text gives, a sync finished at 10:00:00 counts at 10:04:59 but no longer
// at 10:05:00. Without shared state the answer is false, so each process syncs for itself.
bool service::syncedElsewhere(const std::string& key) {
  if (!shared_) return false;
  auto last = shared_->LastCompleted(key);
  if (!last) return false;
  auto elapsed = Now() - *last;
  // A negative age means the stamp lies in the future, as after a clock change. It counts as no
  // sync; otherwise it could hold syncing back until the clock caught up.
  if (elapsed < std::chrono::nanoseconds::zero() || elapsed >= kSyncCooldown) return false;
  log::Debugf("Sync: Skipping sync for {}, synced {} ago in this store (cooldown 5m)",
              key.empty() ? std::string("credentials") : key, Elapsed(elapsed));
  return true;
}

// Three gates in order of cost: this process's last success, its last failure, then the shared
// state. An account that appears in none of them is due at once.
bool service::shouldSyncToken(const std::string& key) {
  SystemTime now = Now();
  {
    std::lock_guard l(throttleMutex_);
    if (auto it = lastSyncMap_.find(key); it != lastSyncMap_.end()) {
      auto elapsed = now - it->second;
      if (elapsed < kSyncCooldown) {
        log::Debugf("Sync: Skipping sync for {}, last sync was {} ago (cooldown 5m)", key, Elapsed(elapsed));
        return false;
      }
    }
  }
  {
    std::lock_guard l(throttleMutex_);
    if (auto it = lastRefreshAttemptMap_.find(key); it != lastRefreshAttemptMap_.end()) {
      // The failure cooldown is shorter than the one after a success: it spares the network while
      // a token or the platform is failing, yet lets the account recover soon.
      if (now - it->second < kFailureCooldown) {
        log::Debugf("Sync: Skipping refresh/network for {} due to recent failure (cooldown 1m)", key);
        return false;
      }
    }
  }
  // Asked after the locks are released, so that a slow look at the shared state does not block
  // other users of the time maps.
  return !syncedElsewhere(key);
}

void service::stampFailure(const std::string& key) {
  std::lock_guard l(throttleMutex_);
  lastRefreshAttemptMap_[key] = Now();
}

// The callback holds the repository and copies of both names, not this service, so it stays valid
// however long the call context keeps it. It returns nothing, hence a failed update is only
// logged.
std::function<void()> service::certLocker(const std::string& envKey, const std::string& userName) {
  return [repo = pkcs11Repo_, envKey, userName] {
    if (Status s = repo->UpdateStatus(envKey, userName, store::kStatusLocked); !s) {
      log::Warnf("failed to lock certificate status for env={} user={}: {}", envKey, userName, s.error());
    }
  };
}

void service::addEnvironment(remote::CallContext& ctx, const std::string& envKey) {
  oauth::Environments envs = tokenMgr_->GetOAuthConfig();
  auto it = envs.find(envKey);
  // An environment that is not configured leaves the context as it was, without an error.
  if (it == envs.end()) return;
  // The environment's configuration also serves credentials that sign in
  // per signature, whether or not it names its own API host.
  if (!it->second.APIHost.empty()) ctx.api_host = it->second.APIHost;
  ctx.env_config = it->second;
}

// Gathers what the client needs to act for one account: the token, its owner, the environment's
// settings, and callbacks to replace the token or lock the certificates. The callbacks own what
// they use, so the context may outlive this call.
remote::CallContext service::buildSyncCtx(const std::string& accessToken, const std::string& envKey,
                                          const std::string& userName, const std::string& key) {
  remote::CallContext ctx;
  ctx.oauth_access_token = accessToken;
  ctx.oauth_env_key = envKey;
  ctx.oauth_user_name = userName;
  addEnvironment(ctx, envKey);
  // Never asks the user: synchronisation runs inside searches. The
  // platform refused this token, so the same one will not do.
  ctx.token_refresher = [tm = tokenMgr_, key, refused = accessToken]() -> Result<std::string> {
    auto fresh = tm->GetValidReplacing(key, refused, true);
    if (!fresh) return fresh.error();
    return fresh->AccessToken;
  };
  ctx.cert_locker = certLocker(envKey, userName);
  return ctx;
}

std::vector<service::InsertFunc> service::buildCertInsertFuncs(
    const std::vector<std::unique_ptr<types::IObject>>& objects) {
  std::vector<InsertFunc> fns;
  fns.reserve(objects.size());
  for (const auto& o : objects) {
    // The attributes are taken when the function is made, not when it runs, so the objects may be
    // gone by the time the transaction executes. A failed insert is returned to the code running
    // the transaction.
    fns.emplace_back([repo = pkcs11Repo_, attrs = o->Attributes()](store::Transaction& tx) -> Status {
      auto h = repo->InsertTx(tx, attrs);
      if (!h) return h.error();
      return Ok();
    });
  }
  return fns;
}

// Syncs one account from claim to stamp: claim the key, get a valid token without asking the user,
// fetch, check that the account still exists, then insert, activate and expire. Failures are
// logged, not returned. Giving up on a dead token or a failed fetch stamps the failure cooldown;
// finding the account removed does not.
void service::syncSingleToken(const std::string& key, const store::TokenDetails& token) {
  const std::string& envKey = token.EnvKey;
  const std::string& userName = token.UserName;
  log::Debugf("Evaluating sync for user={} env={}", userName, envKey);

  // Another process syncing this account now: its result serves here too,
  // once it is written. One that fails gives its claim up, and this one
  // tries itself.
  if (shared_) {
    bool waited = false;
    while (!shared_->TryClaim(key)) {
      if (!waited) log::Debugf("Sync: {} is being synced by another process; waiting for it", key);
      waited = true;
      std::this_thread::sleep_for(kSharedSyncPoll);
      // Looked at after each pause: when the other process has finished, its objects are already
      // in the store and no claim is needed. If it gave up instead, the loop goes on to try for
      // the claim.
      if (syncedElsewhere(key)) return;
    }
    // That sync may have ended between the due check and the claim.
    if (syncedElsewhere(key)) {
      shared_->Release(key);
      return;
    }
  }
  bool completed = false;
  // Releases the claim on any return before completed is set; without it, other processes would go
  // on waiting for this key. It is declared after completed, which it refers to, so it is
  // destroyed first. With no shared state the pointer is null and nothing happens.
  struct GiveUp {
    store::SyncState* shared;
    const std::string& key;
    const bool& completed;
    ~GiveUp() {
      if (shared != nullptr && !completed) shared->Release(key);
    }
  } give_up{shared_.get(), key, completed};

  auto fresh = tokenMgr_->GetValidSilent(key);
  if (!fresh) {
    log::Warnf("Sync: Token for {} is expired and cannot be refreshed, locking certificates", key);
    stampFailure(key);
    (void)pkcs11Repo_->UpdateStatus(envKey, userName, store::kStatusLocked);
    return;
  }

  log::Debugf("Token for {} is valid, fetching certificates from network...", key);
  remote::CallContext ctx = buildSyncCtx(fresh->AccessToken, envKey, userName, key);
  auto listing = sscli_->GetAllCertificates(ctx, remote::ListQueryOption{});
  if (!listing) {
    log::Errorf("Sync: Failed to fetch certs for {}: {}", key, listing.error());
    // Only the cooldown is stamped. A failed fetch says nothing about the credentials, so their
    // status stays as it is.
    stampFailure(key);
    return;
  }

  // An unsync (here or in another process) may have removed the account
  // while the fetch ran; writing now would bring its objects back.
  if (auto still = tokenMgr_->Get(key); !still) {
    log::Infof(
        "Sync: Token for {} is no longer available before fetched certificates could be stored (err={}); "
        "skipping stale sync result",
        key, still.error());
    return;
  }

  auto objects = parseCertificatesWithEnv(listing->certificates, envKey, userName);
  std::vector<std::string> ids;
  ids.reserve(listing->certificates.size());
  // Taken from the listing and not from the parsed objects, so a credential whose certificate
  // could not be parsed still counts as present at the platform.
  for (const auto& c : listing->certificates) ids.push_back(c.id);

  if (!objects.empty()) {
    if (Status s = pkcs11Repo_->Execute(buildCertInsertFuncs(objects)); !s) {
      log::Warnf("Sync: Batch insert failed for {}: {}", key, s.error());
    }
  }
  // Comes after the insert so that new rows are covered too, and brings back credentials that were
  // locked or expired earlier.
  if (!ids.empty()) {
    if (Status s = pkcs11Repo_->UpdateStatusForCerts(envKey, userName, ids, store::kStatusActive); !s) {
      log::Warnf("Sync: Failed to mark certs as ACTIVE for {}: {}", key, s.error());
    }
  }
  // Credentials the platform listed but whose details it did not return
  // still exist: they keep their objects and their status.
  std::vector<std::string> kept = ids;
  // If the platform returns details for A and B but fails on C, ids is {A, B} and kept is {A, B,
  // C}. A and B become active, C keeps its old status, and a stored D is marked expired.
  kept.insert(kept.end(), listing->failed_ids.begin(), listing->failed_ids.end());
  if (!listing->failed_ids.empty()) {
    log::Debugf("Sync: Keeping {} credentials of {} whose details could not be fetched",
                listing->failed_ids.size(), key);
  }
  if (Status s = pkcs11Repo_->MarkCertsNotInListAsExpired(envKey, userName, kept); !s) {
    log::Warnf("Sync: Failed to mark expired certs for {}: {}", key, s.error());
  }

  // One time for both records, so this process and the others count the cooldown from the same
  // moment.
  SystemTime done = Now();
  if (shared_) shared_->Complete(key, done);
  // Set only after Complete, which ends the claim's work here; from now on the guard leaves the
  // shared state alone.
  completed = true;
  std::lock_guard l(throttleMutex_);
  lastSyncMap_[key] = done;
  // A success wipes an earlier failure, so only the longer success cooldown applies.
  lastRefreshAttemptMap_.erase(key);
}

// One bad certificate is logged and skipped so that the rest still get through. Of three
// certificates, one good, one broken and one without data, the result is the three objects of the
// good one.
std::vector<std::unique_ptr<types::IObject>> parseCertificatesWithEnv(
    const std::vector<remote::GetCertificateInfoResponse>& certs, const std::string& envKey,
    const std::string& userName) {
  log::Debugf("{} certificates to convert to pkcs11 attributes", certs.size());
  std::vector<std::unique_ptr<types::IObject>> out;
  for (const auto& cert : certs) {
    auto objects = parseSingleCertificate(cert, envKey, userName);
    if (!objects) {
      log::Errorf("failed to parse certificate {}: {}", cert.id, objects.error());
      continue;
    }
    for (auto& o : *objects) out.push_back(std::move(o));
  }
  log::Debugf("returning {} pkcs11 objects for {} certificate objects", out.size(), certs.size());
  return out;
}

Result<std::vector<std::unique_ptr<types::IObject>>> parseSingleCertificate(
    const remote::GetCertificateInfoResponse& cert, const std::string& envKey, const std::string& userName) {
  std::vector<std::unique_ptr<types::IObject>> out;
  // A credential without a certificate is no error: it yields an empty list, and nothing is stored
  // for it.
  if (cert.cert.certificates.empty()) return out;

  // Only the first entry is used, as the end-entity certificate; further ones in the list are
  // ignored.
  auto der = Base64Decode(cert.cert.certificates.front());
  if (!der) return Error::Wrap("failed to decode end-entity certificate", Error("illegal base64 data"));
  auto parsed = types::ParseCertificate(*der);
  if (!parsed) return Error::Wrap("failed to parse end-entity certificate", parsed.error());
  // A borrowed pointer: parsed owns the certificate and has to live until the key objects are
  // built.
  X509* x509 = parsed->get();
  log::Infof("End entity cert signature algorithm: {}", SignatureAlgorithmName(x509));

  const std::string& id = cert.id;
  // The credential id goes into all three objects, which is what ties a certificate to its keys
  // and lets signing find the credential again.
  auto certObject = types::NewX509PublicKeyCertificate(id, id, cert.certificateType, x509, *der);
  if (!certObject) return Error::Wrap("failed to create PKCS11 end-entity certificate object", certObject.error());
  types::IObject& c = **certObject;
  c.SetAttributeValue(types::OBJECT_ID, id);
  if (!envKey.empty()) {
    c.SetAttributeValue(CKA_APPLICATION, envKey);
    log::Debugf("Tagged certificate {} with environment: {}", id, envKey);
  }
  if (!userName.empty()) {
    c.SetAttributeValue(types::CKA_CERT_USER_NAME, userName);
    log::Debugf("Tagged certificate {} with user: {}", id, userName);
  }
  c.SetAttributeValue(types::CKA_CERT_STATUS, std::string(store::kStatusActive));

  auto keys = buildKeyObjects(id, x509);
  // The finished certificate object is dropped as well, so a credential is stored with both keys
  // or not at all.
  if (!keys) return keys.error();
  // The keys get the same account tags, status and id as the certificate, so that updates by
  // account or credential can treat the three alike.
  for (types::IObject* k : {keys->pub.get(), keys->priv.get()}) {
    TagEnv(*k, envKey, userName);
    k->SetAttributeValue(types::CKA_CERT_STATUS, std::string(store::kStatusActive));
    k->SetAttributeValue(types::OBJECT_ID, id);
  }
  // Moved last, because c and the loop above still work on these objects through references and
  // raw pointers.
  out.push_back(std::move(*certObject));
  out.push_back(std::move(keys->pub));
  out.push_back(std::move(keys->priv));
  return out;
}

}  // namespace zorv::service
