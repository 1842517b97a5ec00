// TokenManager: the OAuth tokens of the signed-in accounts, handed out
// while valid, refreshed or renewed through re-authentication.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "common/result.h"
#include "zorvkey/oauth/env_config.h"
#include "zorvkey/store/token_details.h"

namespace zorv::oauth {

// The interactive sign-in used to re-authenticate: environments and a login
// hint to a token record.
using OAuthReauthCallback =
    std::function<Result<store::TokenDetails>(const Environments&, const std::string& login_hint)>;

// Accounts are named "user:env" (the account key).
class TokenManager {
 public:
  virtual ~TokenManager() = default;
  virtual Status Delete(const std::string& key) = 0;
  virtual Result<store::TokenDetails> Get(const std::string& key) = 0;
  virtual Result<std::map<std::string, store::TokenDetails>> GetAll() = 0;
  virtual Environments GetOAuthConfig() = 0;
  virtual Result<store::TokenDetails> GetValid(const std::string& key) = 0;
  virtual Result<store::TokenDetails> GetValidSilent(const std::string& key) = 0;
  // A token in place of one the platform refused: the stored one when it
  // has been renewed since, else a renewal (and, unless silent, a sign-in)
  // even though the refused token has not run out by its own expiry time.
  // The default serves test doubles that keep no tokens of their own.
  virtual Result<store::TokenDetails> GetValidReplacing(const std::string& key, const std::string& refused,
                                                        bool silent) {
    (void)refused;
    return silent ? GetValidSilent(key) : GetValid(key);
  }
  virtual Status Refresh(const std::string& key) = 0;
  virtual void SetReauthCallback(OAuthReauthCallback callback) = 0;
  // Completes the record's user from the access token when missing.
  virtual Status Store(store::TokenDetails* token) = 0;
};

}  // namespace zorv::oauth
