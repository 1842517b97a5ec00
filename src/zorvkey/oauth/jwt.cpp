/*
 * Reads claims out of the middle part of a JWT without checking its signature, so the values are
 * only what the token says about itself. Both extractors go through one decoder, which yields a
 * JSON object or an error, and then pick their claims from it.
 */
#include "zorvkey/oauth/jwt.h"

#include <fmt/format.h>

#include <limits>

#include "common/encoding.h"
#include "common/json.h"

namespace zorv::oauth {
namespace {

// The claims object of a token; null reads as an empty object.
Result<json::Json> DecodeClaims(std::string_view token) {
  // One more than the number of dots: "a.b.c" gives 3, while an opaque string without dots, or an
  // empty one, gives 1 and is refused.
  std::size_t parts = 1;
  for (char c : token) parts += c == '.' ? 1 : 0;
  if (parts != 3) {
    return Error(fmt::format("invalid JWT format: expected 3 parts (header.payload.signature), got {}", parts));
  }
  auto first_dot = token.find('.');
  auto second_dot = token.find('.', first_dot + 1);
  // Both dots exist once the count is 3. In "aa.bbb.c" they stand at 2 and 6, so the payload is
  // the 3 characters from index 3.
  std::string_view payload = token.substr(first_dot + 1, second_dot - first_dot - 1);
  auto bytes = Base64UrlDecode(payload);
  if (!bytes) return Error::Wrap("failed to decode jwt payload", Error("illegal base64url data"));
  auto doc = json::Parse(ToString(*bytes));
  if (!doc.ok()) return Error::Wrap("failed to unmarshal jwt claims", doc.error());
  if (doc->is_null()) return json::Json::object();
  if (!doc->is_object()) {
    return Error::Wrap("failed to unmarshal jwt claims", Error("the claims are not a JSON object"));
  }
  return doc;
}

Error ClaimTypeError(std::string_view claim, std::string_view what) {
  return Error::Wrap("failed to unmarshal jwt claims",
                     Error(fmt::format("claim \"{}\" is not {}", claim, what)));
}

}  // namespace

Result<JWTClaims> ExtractUnverifiedClaimsFromJWT(std::string_view token) {
  auto claims = DecodeClaims(token);
  if (!claims.ok()) return claims.error();
  JWTClaims out;
  bool type_error = false;
  json::GetString(*claims, "user_name", &out.UserName, &type_error);
  if (type_error) return ClaimTypeError("user_name", "a string");
  json::GetString(*claims, "sub", &out.UserID, &type_error);
  // One claim of the wrong type fails the whole extraction, even if the user name was read.
  if (type_error) return ClaimTypeError("sub", "a string");
  return out;
}

Result<std::int64_t> ExtractJWTExpiry(std::string_view token) {
  auto claims = DecodeClaims(token);
  if (!claims.ok()) return claims.error();
  const json::Json* exp = json::Member(*claims, "exp");
  // A null claim counts as absent, and a literal 0 looks the same to the caller.
  if (exp == nullptr || exp->is_null()) return std::int64_t{0};
  if (exp->is_number_unsigned()) {
    // Values past the signed range are parsed unsigned; they do not fit.
    auto u = exp->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return ClaimTypeError("exp", "a signed 64-bit integer");
    }
    return static_cast<std::int64_t>(u);
  }
  if (!exp->is_number_integer()) return ClaimTypeError("exp", "a signed 64-bit integer");
  return exp->get<std::int64_t>();
}

}  // namespace zorv::oauth
