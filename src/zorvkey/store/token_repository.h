// TokenRepository: the OAuth tokens of the signed-in accounts, their secret
// fields encrypted, in the shared database.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"
#include "zorvkey/store/token_details.h"

namespace zorv::store {

// Given the token as stored at that moment (re-read under the write lock),
// or nullopt when there is none: a token to store, nullopt for "no change",
// or an error that cancels the update.
using TokenUpdate =
    std::function<Result<std::optional<TokenDetails>>(const std::optional<TokenDetails>& current)>;

class TokenRepository {
 public:
  virtual ~TokenRepository() = default;
  virtual Status AtomicTokenUpdate(const std::string& user_name, const std::string& env_key,
                                   const TokenUpdate& update) = 0;
  virtual Status DeleteAllTokens() = 0;
  virtual Status DeleteToken(const std::string& user_name, const std::string& env_key) = 0;
  // A missing row is an error that carries kDbNoRows.
  virtual Result<TokenDetails> GetToken(const std::string& user_name, const std::string& env_key) = 0;
  // Keyed "user:env".
  virtual Result<std::map<std::string, TokenDetails>> GetTokens() = 0;
  virtual Status SaveToken(const TokenDetails& token) = 0;
};

}  // namespace zorv::store
