// The token manager on the token store: tokens handed out while valid,
// renewed with the refresh-token grant under the store's write lock, or
// replaced through the re-authentication callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/json.h"
#include "http/client.h"
#include "zorvkey/oauth/env_config.h"
#include "zorvkey/oauth/token_manager.h"
#include "zorvkey/store/token_repository.h"

namespace zorv::oauth {

struct TokenManagerOptions {
  // Limit of one refresh request; the write lock is held meanwhile.
  std::chrono::milliseconds refresh_timeout = std::chrono::seconds(60);
  // How much longer than that a process waits for another's refresh to
  // finish before it gives up on the lock.
  std::chrono::milliseconds lock_wait_margin = std::chrono::seconds(15);
};

std::shared_ptr<TokenManager> NewTokenManager(std::shared_ptr<store::TokenRepository> repo,
                                              Environments oauth_config,
                                              std::shared_ptr<http::Client> http_client,
                                              TokenManagerOptions options = {});

// "user:env" split at its first colon; without one, an empty user name and
// the whole key as environment key.
std::pair<std::string, std::string> SplitAccountKey(const std::string& key);

// application/x-www-form-urlencoded, keys in ascending byte order.
std::string EncodeForm(const std::map<std::string, std::string>& form);

// The lifetime of a token endpoint's "expires_in" member (absent: nullptr).
std::int64_t ParseExpiresIn(const json::Json* value);

}  // namespace zorv::oauth
