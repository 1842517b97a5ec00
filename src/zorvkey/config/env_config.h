#pragma once

#include <map>
#include <string>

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

}  // namespace zorv::config
