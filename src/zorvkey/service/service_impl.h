// The object service: answers searches and attribute reads from the object
// store, keeps the store in step with the signing platform (per signed-in
// account in OAuth mode, once per process otherwise), removes an account's
// objects on request and orchestrates remote signatures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "zorvkey/oauth/token_manager.h"
#include "zorvkey/remote/client.h"
#include "zorvkey/service/service.h"
#include "zorvkey/store/pkcs11_repository.h"
#include "zorvkey/store/sync_state.h"
#include "zorvkey/types/object.h"

namespace zorv::service {

// How often a handle search may start a synchronisation cycle.
inline constexpr std::chrono::seconds kGlobalSyncThrottle{10};
// How long an account rests after a successful synchronisation.
inline constexpr std::chrono::minutes kSyncCooldown{5};
// How long an account rests after a failed token refresh or fetch.
inline constexpr std::chrono::minutes kFailureCooldown{1};

// How long a process waits for another process's sync of the same
// credentials before it syncs itself.
inline constexpr std::chrono::milliseconds kSharedSyncPoll{100};

// With `shared`, the success window of each account (and the first load of
// the mode without sign-in) is shared with every process of the store.
std::shared_ptr<Service> NewService(std::shared_ptr<remote::Client> sscli,
                                    std::shared_ptr<store::PKCS11Repository> pkcs11Repo,
                                    std::shared_ptr<oauth::TokenManager> tokenMgr, bool offline, bool oauth,
                                    std::shared_ptr<store::SyncState> shared = nullptr);

class service : public Service {
 public:
  service(std::shared_ptr<remote::Client> sscli, std::shared_ptr<store::PKCS11Repository> pkcs11Repo,
          std::shared_ptr<oauth::TokenManager> tokenMgr, bool offline, bool oauth,
          std::shared_ptr<store::SyncState> shared);

  void ClearSADCache() override;
  void ClearSyncCooldown(const std::string& envKey, const std::string& userName) override;
  Result<bool> HasObject(CK_OBJECT_HANDLE handle) override;
  Result<std::vector<types::Attribute>> GetAttributes(CK_OBJECT_HANDLE handle,
                                                      const std::vector<CK_ATTRIBUTE_TYPE>& types) override;
  Result<std::vector<CK_OBJECT_HANDLE>> GetHandles(const std::vector<types::Attribute>& tmpl) override;
  bool IsOAuthEnabled() const override { return oauthEnabled_; }
  Status SetAttributes(CK_OBJECT_HANDLE handle, const std::vector<types::Attribute>& attrs) override;
  Result<Bytes> Sign(CK_OBJECT_HANDLE handle, const Bytes& data, const types::CkMechanism& mechanism,
                     const types::SignatureAlgorithm* algorithm) override;
  Status Unsync(const std::string& envKey, const std::string& userName) override;
  Status UpdateHandleStatus(const std::string& envKey, const std::string& userName,
                            const std::string& status) override;

 private:
  using InsertFunc = std::function<Status(store::Transaction&)>;

  Status initialize();
  // Whether another process completed the account's sync within the
  // success window; logs why it skips.
  bool syncedElsewhere(const std::string& key);
  Status syncTokensAndCertificatesInternal();
  bool shouldSyncToken(const std::string& key);
  void syncSingleToken(const std::string& key, const store::TokenDetails& token);
  remote::CallContext buildSyncCtx(const std::string& accessToken, const std::string& envKey,
                                   const std::string& userName, const std::string& key);
  std::vector<InsertFunc> buildCertInsertFuncs(const std::vector<std::unique_ptr<types::IObject>>& objects);
  // The signing context and the environment key of the signing account.
  Result<std::pair<remote::CallContext, std::string>> buildOAuthSignContext(
      const std::vector<types::Attribute>& attrs, CK_OBJECT_HANDLE handle);
  std::function<void()> certLocker(const std::string& envKey, const std::string& userName);
  // Adds "api_host" and "env_config" of the environment, where configured.
  void addEnvironment(remote::CallContext& ctx, const std::string& envKey);
  // The byte size of the EC curve of a key object, from its CKA_KEY_TYPE
  // and CKA_EC_PARAMS in attrs.
  static Result<std::size_t> curveByteSize(const std::vector<types::Attribute>& attrs, CK_OBJECT_HANDLE handle);
  // The byte length of the modulus of an RSA key object (every signature
  // it makes), from its CKA_MODULUS_BITS and CKA_MODULUS in attrs.
  static Result<std::size_t> modulusByteSize(const std::vector<types::Attribute>& attrs, CK_OBJECT_HANDLE handle);

  void stampFailure(const std::string& key);

  std::shared_ptr<remote::Client> sscli_;
  std::shared_ptr<store::PKCS11Repository> pkcs11Repo_;
  std::shared_ptr<oauth::TokenManager> tokenMgr_;
  std::shared_ptr<store::SyncState> shared_;  // may be absent
  std::atomic<bool> initialized_{false};
  std::mutex mutex_;
  [[maybe_unused]] bool offlineMode_;  // reported by setup only
  bool oauthEnabled_;
  std::mutex syncMutex_;
  std::mutex throttleMutex_;
  std::mutex signMutex_;
  std::map<std::string, SystemTime> lastSyncMap_;
  std::map<std::string, SystemTime> lastRefreshAttemptMap_;
  std::atomic<std::int64_t> lastGlobalSync_{0};
};

// The account key: user name, a colon, the environment key; the
// environment key alone when the user name is empty.
std::string AccountKey(const std::string& envKey, const std::string& userName);

// Credentials to objects, tagged with environment key and user name where
// those are not empty. A credential that cannot be converted yields none.
std::vector<std::unique_ptr<types::IObject>> parseCertificatesWithEnv(
    const std::vector<remote::GetCertificateInfoResponse>& certs, const std::string& envKey,
    const std::string& userName);
// Certificate, public key and private key of one credential; none for a
// credential without certificates.
Result<std::vector<std::unique_ptr<types::IObject>>> parseSingleCertificate(
    const remote::GetCertificateInfoResponse& cert, const std::string& envKey, const std::string& userName);

}  // namespace zorv::service
