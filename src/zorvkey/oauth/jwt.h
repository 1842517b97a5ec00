// Reading claims out of a JSON Web Token without verifying it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zorv::oauth {

struct JWTClaims {
  std::string UserName;  // claim "user_name"
  std::string UserID;    // claim "sub"
};

Result<JWTClaims> ExtractUnverifiedClaimsFromJWT(std::string_view token);
// The "exp" claim in Unix seconds; 0 when the claim is absent.
Result<std::int64_t> ExtractJWTExpiry(std::string_view token);

}  // namespace zorv::oauth
