// What the module and the sign-in dialog (loginsheet) exchange: the
// environments it offers, on its standard input, and its answer, on its
// standard output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace zorv::dialog_protocol {

// One OAuth environment of the signing platform.
struct EnvConfig {
  std::string DisplayName;
  std::string APIHost;
  std::string AuthURL;
  std::string TokenURL;
  std::string ClientID;
  std::string RedirectURI;
  std::string Scope;
  std::map<std::string, std::string> CustomAuthParams;
  bool operator==(const EnvConfig&) const = default;
};

// Environment key to environment.
using Environments = std::map<std::string, EnvConfig>;

// Member names match without regard to case and unknown members are
// ignored; a member of the wrong type is an error. null reads as empty.
Result<EnvConfig> EnvConfigFromJson(const json::Json& v);
// An object of environment key to environment.
Result<Environments> EnvironmentsFromJson(const json::Json& v);

// "display_name", "api_host", "auth_url", "token_url", "client_id",
// "redirect_uri", "scope" in this order, then "custom_auth_params" unless
// it is empty.
json::OrderedJson EnvConfigToJson(const EnvConfig& env);
// One object, environment key to environment, keys in sorted order.
json::OrderedJson EnvironmentsToJson(const Environments& envs);

// The dialog's input as text, and back.
std::string WriteEnvironments(const Environments& envs);
Result<Environments> ParseEnvironments(std::string_view text);

// The answer's error when the user closed or cancelled the sign-in.
inline constexpr std::string_view kSignInCancelled = "User cancelled authentication";

// The sign-in dialog's answer.
struct OAuthResult {
  std::string selected_env;
  std::string access_token;
  std::string refresh_token;
  std::string code_verifier;
  std::string id_token;
  std::int64_t expires_in = 0;
  std::string token_type;
  std::string error;
  bool operator==(const OAuthResult&) const = default;
};

// One JSON object; the error texts never repeat the input, which holds
// tokens.
Result<OAuthResult> ParseOAuthResult(std::string_view text);
// "expires_in" always; "token_type" and "error" only when not empty.
json::OrderedJson OAuthResultJson(const OAuthResult& result);
std::string WriteOAuthResult(const OAuthResult& result);

}  // namespace zorv::dialog_protocol
