#pragma once

#include <cstdint>
#include <string>

namespace zorv::store {

// One account's OAuth tokens. The three secrets are stored encrypted.
struct TokenDetails {
  std::string AccessToken;
  std::string RefreshToken;
  std::string CodeVerifier;
  std::int64_t ExpiresIn = 0;   // granted lifetime, seconds
  std::int64_t ExpiryTime = 0;  // Unix seconds
  std::string EnvKey;
  std::string UserName;
  std::string UserID;
  bool operator==(const TokenDetails&) const = default;
};

}  // namespace zorv::store
