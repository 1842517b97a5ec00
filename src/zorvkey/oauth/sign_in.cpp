/*
 * Turns the text a sign-in dialog returns into a token record. The answer is checked in order for
 * a reported error, a missing access token and a missing environment; only then is the expiry
 * computed from the current time and the user filled in from the token's claims. That last step
 * may fail without failing the sign-in, so an opaque access token still yields a record, with the
 * user fields empty.
 */
#include "zorvkey/oauth/sign_in.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/clock.h"
#include "common/duration.h"
#include "common/time_text.h"
#include "dialog_protocol/loginsheet.h"
#include "log/log.h"
#include "zorvkey/oauth/jwt.h"

namespace zorv::oauth {

Result<store::TokenDetails> parseOAuthOutput(std::string_view output) {
  auto result = dialog_protocol::ParseOAuthResult(output);
  if (!result.ok()) {
    log::Errorf("Failed to parse loginsheet output: {} (output length: {})", result.error(), output.size());
    return Error::Wrap("failed to parse loginsheet output", result.error());
  }
  if (!result->error.empty()) {
    log::Errorf("OAuth login returned error: {}", result->error);
    return Error("OAuth login failed: " + result->error);
  }
  if (result->access_token.empty()) {
    log::Errorf("No access token received from OAuth flow");
    return Error("no access token received from OAuth flow");
  }
  if (result->selected_env.empty()) {
    log::Errorf("No environment selected from OAuth flow");
    return Error("no environment selected from OAuth flow");
  }
  log::Infof("OAuth login successful for environment: {}", result->selected_env);
  std::int64_t lifetime = result->expires_in;
  // Only an exact 0 is replaced; a negative lifetime goes through and gives an expiry in the past.
  if (lifetime == 0) {
    log::Warnf("No expiry time provided, defaulting to 1 hour");
    lifetime = 3600;
  }
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  // The lifetime is whatever the token endpoint sent: the expiry stops at
  // the ends of the range, and the log text at what nanoseconds can hold.
  std::int64_t expiry = 0;
  if (__builtin_add_overflow(now, lifetime, &expiry)) {
    expiry = lifetime > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  // The division gives 9223372036 seconds, about 292 years; a longer span would overflow once
  // counted in nanoseconds.
  constexpr std::int64_t kMaxShownSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  log::Debugf("Token expires in {} (at {})",
              FormatDuration(std::chrono::seconds(std::clamp(lifetime, -kMaxShownSeconds, kMaxShownSeconds))),
              FormatRFC3339Local(expiry));
  store::TokenDetails token;
  token.AccessToken = result->access_token;
  token.RefreshToken = result->refresh_token;
  token.CodeVerifier = result->code_verifier;
  token.ExpiresIn = result->expires_in;
  token.ExpiryTime = expiry;
  token.EnvKey = result->selected_env;
  populateTokenUserInfo(&token);
  return token;
}

// Fills only empty fields, so names already set win over the claims. If the token cannot be
// decoded the record stays as it was, and the caller has to cope with empty names.
void populateTokenUserInfo(store::TokenDetails* token) {
  if (!token->UserName.empty() && !token->UserID.empty()) return;
  auto claims = ExtractUnverifiedClaimsFromJWT(token->AccessToken);
  if (!claims.ok()) return;
  if (token->UserName.empty()) token->UserName = claims->UserName;
  if (token->UserID.empty()) token->UserID = claims->UserID;
}

}  // namespace zorv::oauth
