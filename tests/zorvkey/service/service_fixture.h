// What the object-service tests share: a real SQLite object store in a
// private directory, an in-process signing platform, a token manager whose
// answers the test steers, test certificates and a clock the test moves.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/ossl.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "zorvkey/remote/client.h"
#include "zorvkey/service/service_impl.h"
#include "zorvkey/store/database.h"
#include "zorvkey/store/pkcs11_repo.h"

namespace zorv::service::testing {

using namespace std::chrono_literals;

// ---- certificates ----

inline ossl::PKey NewKey(const char* type, const char* param = nullptr) {
  // EVP_PKEY_Q_keygen is variadic and reads its last argument by key type: a size_t bit count for
  // RSA, a C string group name for EC. So "2048" is parsed to a number here, while "P-256" is
  // passed through below. An RSA param that is not a number makes std::stoul throw.
  if (param != nullptr) {
    if (std::string(type) == "RSA") {
      return ossl::PKey(EVP_PKEY_Q_keygen(ossl::LibCtx(), nullptr, "RSA", static_cast<size_t>(std::stoul(param))));
    }
    return ossl::PKey(EVP_PKEY_Q_keygen(ossl::LibCtx(), nullptr, type, param));
  }
  return ossl::PKey(EVP_PKEY_Q_keygen(ossl::LibCtx(), nullptr, type));
}

// A self-signed certificate of the key, DER.
inline Bytes SelfSigned(EVP_PKEY* key, const std::string& cn) {
  ossl::X509Ptr x(X509_new_ex(ossl::LibCtx(), nullptr));
  X509_set_version(x.get(), X509_VERSION_3);
  // The serial is the same for all certificates made here, so tests must tell them apart by
  // subject or key.
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  // Validity runs from the real system time for 86400 seconds, one day. OpenSSL reads the system
  // clock itself, so TestClock does not move these dates.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // Issuer equals subject, which makes the certificate self-issued. The name must be complete by
  // now, because it is copied.
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  // Ed25519 hashes internally and X509_sign refuses a separate digest for it, so the digest must
  // be null. The other key types sign over SHA-256.
  const EVP_MD* md = EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256();
  EXPECT_GT(X509_sign(x.get(), key, md), 0);
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself. The bytes are copied into
  // out, and the buffer then goes back through OPENSSL_free.
  int len = i2d_X509(x.get(), &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Keys made once per test process: RSA key generation is slow.
struct TestKeys {
  ossl::PKey rsa = NewKey("RSA", "2048");
  ossl::PKey p256 = NewKey("EC", "P-256");
  ossl::PKey p384 = NewKey("EC", "P-384");
  ossl::PKey ed25519 = NewKey("ED25519");
  static TestKeys& Get() {
    // A function-local static is initialised once even when threads race for it. The object is not
    // deleted, so raw key pointers taken from it stay valid until the process ends.
    static TestKeys* keys = new TestKeys();
    return *keys;
  }
};

// The id goes into the subject too, so two credentials over one key still carry different
// certificates: "a" gives CN "cred a", "b" gives "cred b".
inline remote::GetCertificateInfoResponse Credential(const std::string& id, EVP_PKEY* key) {
  remote::GetCertificateInfoResponse c;
  c.id = id;
  c.certificateType = "QES";
  c.authMode = "implicit";
  c.cert.certificates = {Base64Encode(SelfSigned(key, "cred " + id))};
  return c;
}
// Credentials made here share one RSA key, and so one modulus. Use Credential with another key
// where a test needs distinct public keys.
inline remote::GetCertificateInfoResponse RsaCredential(const std::string& id) {
  return Credential(id, TestKeys::Get().rsa.get());
}

// A stored value read as text: the store hands back text or blobs.
inline std::string Text(const types::AttrValue& v) {
  // A value that holds neither alternative yields a marker text, so a comparison fails readably
  // instead of throwing.
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Bytes>(&v)) return ToString(*b);
  return "<no text>";
}

// ---- the signing platform ----

struct SignCall {
  // Holds copies of the arguments, so a test can inspect a call long after it has returned.
  remote::CallContext ctx;
  std::string env_key, credential_id, sign_algo, hash_algo, hash_base64;
  std::vector<std::string> sign_algo_params;
};

// The mutex guards the listings and the recorded calls, while the test's callbacks run outside it.
// A callback may therefore block, or call SetListing, ListCalls or SignCalls, without deadlock.
// The call lists are handed out as copies.
class FakeClient : public remote::Client {
 public:
  // The credentials of each account ("user:env"; "" for the mode without
  // sign-in).
  std::map<std::string, Result<remote::CertificateListing>> listings;
  void SetListing(const std::string& key, Result<remote::CertificateListing> listing) {
    // The lock makes it possible to change an answer while another thread is listing. An earlier
    // answer for the key is replaced.
    std::lock_guard l(mu_);
    listings.insert_or_assign(key, std::move(listing));
  }
  // Runs inside GetAllCertificates before it answers.
  std::function<void(const remote::CallContext&)> on_list;
  // RSA signatures as long as the test keys' modulus (2048 bits).
  std::function<Result<remote::SignHashResponse>(const SignCall&)> on_sign = [](const SignCall& call) {
    // The second prefix has no closing dot, so it takes in last arcs such as 13 to 16, which are
    // RSA with SHA-3.
    bool rsa = call.sign_algo.starts_with("1.2.840.113549.") || call.sign_algo.starts_with("2.16.840.1.101.3.4.3.1");
    // 2048 bits are 256 bytes. The content is filler that does not depend on the hash, so it can
    // be compared but not verified.
    Bytes sig = rsa ? Bytes(256, 0xAA) : Bytes{0xAA, 0xBB};
    return Result<remote::SignHashResponse>(remote::SignHashResponse{{Base64Encode(sig)}});
  };

  std::vector<remote::CallContext> ListCalls() {
    std::lock_guard l(mu_);
    return list_calls_;
  }
  std::vector<SignCall> SignCalls() {
    std::lock_guard l(mu_);
    return sign_calls_;
  }
  int sad_cleared = 0;

  void ClearSADCache() override { ++sad_cleared; }
  Result<remote::CertificateListing> GetAllCertificates(const remote::CallContext& ctx,
                                                        const remote::ListQueryOption&) override {
    {
      // The call is recorded before on_list runs, so a test that blocks the listing there can
      // already see it in ListCalls.
      std::lock_guard l(mu_);
      list_calls_.push_back(ctx);
    }
    if (on_list) on_list(ctx);
    // The answer is looked up after on_list, so a listing that the callback sets is the one this
    // same call returns.
    std::lock_guard l(mu_);
    // User "alice" in "prod" gives "alice:prod", the same form as the token manager's keys.
    // Without a user the key is the environment alone, which is "" when that is empty as well.
    std::string key = ctx.oauth_user_name.empty() ? ctx.oauth_env_key : ctx.oauth_user_name + ":" + ctx.oauth_env_key;
    auto it = listings.find(key);
    // An account without a listing succeeds with no certificates. To simulate a failing platform,
    // store an Error as its listing.
    if (it == listings.end()) return remote::CertificateListing{};
    return it->second;
  }
  Result<remote::GetCertificateInfoResponse> GetCertificateInfo(const remote::CallContext&,
                                                                const std::string&) override {
    return Error("not used");
  }
  Result<remote::ListCredentialIDsResponse> ListCertificates(const remote::CallContext&,
                                                             const remote::ListQueryOption&) override {
    return Error("not used");
  }
  Result<remote::SignHashResponse> SignUsingCredential(const remote::CallContext& ctx, const std::string& env_key,
                                                       const std::string& credential_id,
                                                       const std::string& sign_algo, const std::string& hash_algo,
                                                       const std::string& hash_base64,
                                                       const std::vector<std::string>& sign_algo_params) override {
    // One copy is recorded under the lock and on_sign receives the local one, so calls that
    // on_sign makes fail are recorded as well.
    SignCall call{ctx, env_key, credential_id, sign_algo, hash_algo, hash_base64, sign_algo_params};
    {
      std::lock_guard l(mu_);
      sign_calls_.push_back(call);
    }
    return on_sign(call);
  }

 private:
  std::mutex mu_;
  std::vector<remote::CallContext> list_calls_;
  std::vector<SignCall> sign_calls_;
};

// ---- the token manager ----

class StubTokenManager : public oauth::TokenManager {
 public:
  oauth::Environments environments;

  void Add(const std::string& env, const std::string& user, const std::string& access) {
    std::lock_guard l(mu_);
    store::TokenDetails t;
    t.AccessToken = access;
    t.EnvKey = env;
    t.UserName = user;
    // Adding the same user and environment again replaces the token. Configured failures and call
    // counts are kept separately and survive this.
    tokens_[user + ":" + env] = t;
  }
  // Takes the token away without an entry in Deleted(), so a test can tell its own removal from
  // one made through Delete.
  void Remove(const std::string& key) {
    std::lock_guard l(mu_);
    tokens_.erase(key);
  }
  bool Has(const std::string& key) {
    std::lock_guard l(mu_);
    return tokens_.count(key) != 0;
  }
  // Accounts whose silent refresh, or whose interactive one, fails.
  void FailSilent(const std::string& key, bool fail) { Set(silent_fails_, key, fail); }
  void FailValid(const std::string& key, bool fail) { Set(valid_fails_, key, fail); }
  std::optional<Error> delete_error;

  int SilentCalls(const std::string& key) { return Count(silent_calls_, key); }
  int ValidCalls(const std::string& key) { return Count(valid_calls_, key); }
  std::vector<std::string> Deleted() {
    std::lock_guard l(mu_);
    return deleted_;
  }

  Status Delete(const std::string& key) override {
    std::lock_guard l(mu_);
    // An injected error leaves the token in place and records nothing. Without one, deleting an
    // unknown key succeeds and is still recorded.
    if (delete_error) return *delete_error;
    deleted_.push_back(key);
    tokens_.erase(key);
    return Ok();
  }
  Result<store::TokenDetails> Get(const std::string& key) override {
    std::lock_guard l(mu_);
    return Find(key);
  }
  Result<std::map<std::string, store::TokenDetails>> GetAll() override {
    std::lock_guard l(mu_);
    if (get_all_error) return *get_all_error;
    return tokens_;
  }
  std::optional<Error> get_all_error;
  oauth::Environments GetOAuthConfig() override {
    std::lock_guard l(mu_);
    return environments;
  }
  Result<store::TokenDetails> GetValid(const std::string& key) override {
    std::lock_guard l(mu_);
    // Counted before the failure check, so ValidCalls includes failed attempts. A configured
    // failure also wins over a missing token.
    ++valid_calls_[key];
    if (valid_fails_.count(key) != 0) return Error("re-authentication failed for " + key);
    auto t = Find(key);
    // Find returns a copy, so the suffix does not reach the stored token. "tok" comes back as
    // "tok-valid" on each call, and the suffix shows which path supplied the token.
    if (t) t->AccessToken += "-valid";
    return t;
  }
  Result<store::TokenDetails> GetValidSilent(const std::string& key) override {
    std::lock_guard l(mu_);
    ++silent_calls_[key];
    if (silent_fails_.count(key) != 0) return Error("refresh token expired for " + key);
    auto t = Find(key);
    if (t) t->AccessToken += "-silent";
    return t;
  }
  // These three succeed without effect: a stored token does not appear in Get, and the callback is
  // dropped, so GetValid does not invoke it.
  Status Refresh(const std::string&) override { return Ok(); }
  void SetReauthCallback(oauth::OAuthReauthCallback) override {}
  Status Store(store::TokenDetails*) override { return Ok(); }

 private:
  // The caller must already hold mu_. Locking here would deadlock, since std::mutex is not
  // recursive.
  Result<store::TokenDetails> Find(const std::string& key) {
    auto it = tokens_.find(key);
    if (it == tokens_.end()) return Error("OAuth token not found for " + key);
    return it->second;
  }
  void Set(std::set<std::string>& s, const std::string& key, bool on) {
    std::lock_guard l(mu_);
    if (on) {
      s.insert(key);
    } else {
      s.erase(key);
    }
  }
  int Count(std::map<std::string, int>& m, const std::string& key) {
    std::lock_guard l(mu_);
    // A key that was not called yet is inserted with a zero count.
    return m[key];
  }
  std::mutex mu_;
  std::map<std::string, store::TokenDetails> tokens_;
  std::set<std::string> silent_fails_, valid_fails_;
  std::map<std::string, int> silent_calls_, valid_calls_;
  std::vector<std::string> deleted_;
};

// ---- the clock ----

// The process clock, moved by the test.
class TestClock {
 public:
  TestClock() {
    // The hook captures this, so the TestClock must outlive every reader of the clock. The
    // destructor removes the hook before now_ is gone.
    SetClockForTesting([this] { return SystemTime(std::chrono::nanoseconds(now_.load())); });
  }
  ~TestClock() { SetClockForTesting(nullptr); }
  // Time stands still between calls. The counter is atomic because service threads may read it
  // while the test advances it.
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }

 private:
  // 2026-01-01T00:00:00Z
  std::atomic<std::int64_t> now_{std::int64_t{1767225600} * 1000000000};
};

// Polls until the condition holds; false after the time limit.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  // Uses the steady clock, so the limit is real time even when TestClock is frozen. The condition
  // is tested before the deadline, so one that already holds succeeds even with a zero limit.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- the fixture ----

struct Row {
  std::string object_id;
  std::int64_t cls = 0;
  std::string env, user, status;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      // A slash would split the name into nested directories: "P/Suite-Test/0" becomes
      // "P_Suite-Test_0".
      if (c == '/') c = '_';  // parameterised names
    }
    // The process id keeps test processes running in parallel apart. A directory left under the
    // same name is removed first, so each test starts with an empty store.
    dir_ = std::filesystem::temp_directory_path() / ("zorv-service-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = store::Database::Open((dir_ / "zorv.db").string() + "?_busy_timeout=5000&_journal_mode=WAL");
    // A failed ASSERT returns from SetUp and skips the test body, but TearDown still runs. It must
    // therefore cope with members that are still null.
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = *db;
    auto repo = store::NewPKCS11Repository(db_);
    ASSERT_TRUE(repo.ok()) << repo.error().Message();
    repo_ = *repo;
    client_ = std::make_shared<FakeClient>();
    tokens_ = std::make_shared<StubTokenManager>();
  }
  void TearDown() override {
    // Users go before what they use: service, repository, database, then the files. This drops
    // just the fixture's references, so a test must release its own copies of a service before it
    // ends.
    svc_.reset();
    repo_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<Service> Make(bool oauth) {
    // Services made in one test share client, store and tokens, so a second Make acts like a
    // restart over the rows that the first one left.
    svc_ = NewService(client_, repo_, tokens_, false, oauth);
    return svc_;
  }
  // A service that shares its sync times through the store, as every
  // process of one store does; each call is another process.
  std::shared_ptr<Service> MakeShared(bool oauth) {
    // The result is not kept in svc_; the caller owns it. If opening fails, the test is marked
    // failed but goes on with a service that has no shared state.
    auto shared = store::SyncState::Open(db_);
    EXPECT_TRUE(shared.ok());
    return NewService(client_, repo_, tokens_, false, oauth, shared.ok() ? *shared : nullptr);
  }

  // Every row of the object table, in handle order.
  std::vector<Row> Rows() {
    auto rows = db_->Query(
        "SELECT OBJECT_ID, CKA_CLASS, CKA_APPLICATION, CKA_CERT_USER_NAME, CKA_CERT_STATUS FROM PKCS11_OBJECT "
        "ORDER BY HANDLE_ID");
    EXPECT_TRUE(rows.ok());
    std::vector<Row> out;
    if (!rows.ok()) return out;
    for (const auto& r : *rows) {
      // The indexes follow the column order of the SELECT. SQL NULL becomes "<null>", which keeps
      // it distinct from an empty string.
      out.push_back(Row{r.Text(0), r.Int(1), r.IsNull(2) ? "<null>" : r.Text(2), r.IsNull(3) ? "<null>" : r.Text(3),
                        r.IsNull(4) ? "<null>" : r.Text(4)});
    }
    return out;
  }
  // The statuses of one credential's objects (certificate, public key,
  // private key) of one account.
  std::vector<std::string> Statuses(const std::string& id, const std::string& env = "prod",
                                    const std::string& user = "alice") {
    std::vector<std::string> out;
    for (const Row& r : Rows()) {
      // Statuses come in handle order, and an unknown account gives an empty vector. Pass "<null>"
      // as env or user to match rows where that column is NULL.
      if (r.object_id == id && r.env == env && r.user == user) out.push_back(r.status);
    }
    return out;
  }
  CK_OBJECT_HANDLE PrivateKeyHandle(const std::string& id) {
    auto h = repo_->GetHandles({{CKA_CLASS, std::uint64_t{CKO_PRIVATE_KEY}, false},
                                {types::OBJECT_ID, std::string(id), false}});
    EXPECT_TRUE(h.ok());
    EXPECT_EQ(h->size(), 1u) << id;
    // With several matches the test is marked failed and the first handle is returned. With none
    // the result is 0, which PKCS#11 defines as the invalid handle.
    return h.ok() && !h->empty() ? h->front() : 0;
  }
  static bool Logged(const std::shared_ptr<zorv::testing::LogCapture>& sink, std::string_view level,
                     const std::string& message) {
    // The level and the message must stand next to each other in the log text, in this order, to
    // match.
    return sink->Contains(fmt::format("level=\"{}\" msg={}", level, log::Quote(message)));
  }
  static int CountLogged(const std::shared_ptr<zorv::testing::LogCapture>& sink, const std::string& message) {
    int n = 0;
    std::string needle = "msg=" + log::Quote(message);
    // Counts lines rather than occurrences, whatever their level.
    for (const auto& l : sink->Lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  std::filesystem::path dir_;
  std::shared_ptr<store::Database> db_;
  std::shared_ptr<store::PKCS11Repository> repo_;
  std::shared_ptr<FakeClient> client_;
  std::shared_ptr<StubTokenManager> tokens_;
  // Null until Make is called.
  std::shared_ptr<Service> svc_;
};

inline remote::CertificateListing Listing(std::vector<remote::GetCertificateInfoResponse> certs,
                                          std::vector<std::string> failed = {}) {
  return remote::CertificateListing{std::move(certs), std::move(failed)};
}

}  // namespace zorv::service::testing
