#pragma once

#include <map>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace zorv::config {

// One OAuth environment of env_config.json.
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

// The form the sign-in dialog reads: "display_name", "api_host",
// "auth_url", "token_url", "client_id", "redirect_uri", "scope" in this
// order, then "custom_auth_params" unless it is empty.
json::OrderedJson EnvConfigToJson(const EnvConfig& env);
// One object, environment key to environment, keys in sorted order.
json::OrderedJson EnvironmentsToJson(const Environments& envs);

// Reads env_config.json of the configuration directory; an error when the
// file cannot be read or parsed or lists no environment.
Result<Environments> LoadOAuthConfig(const std::string& config_dir);

}  // namespace zorv::config
