// The claims read out of access and refresh tokens without verifying them.
//
// Input: mode:u8, then for even modes the whole token (the rest), for odd
// modes the claims JSON (the rest), sent as the middle part of a token.
#include <cstdint>
#include <string>

#include "common/encoding.h"
#include "fuzz/support/fuzz_input.h"
#include "zorvkey/oauth/jwt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorv::fuzz::LogEverythingNowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv;
  fuzz::Input in(data, size);
  const bool claims_only = (in.Byte() & 1) != 0;
  const std::string_view rest = in.Rest();
  std::string token(rest);
  if (claims_only) {
    token = "eyJhbGciOiJSUzI1NiJ9." + Base64UrlEncode(ToBytes(rest)) + ".c2ln";
  }
  (void)oauth::ExtractUnverifiedClaimsFromJWT(token);
  (void)oauth::ExtractJWTExpiry(token);
  return 0;
}
