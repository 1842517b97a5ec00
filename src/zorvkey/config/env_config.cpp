/*
 * Converts sign-in environments between JSON and records, and loads them from env_config.json.
 * LoadOAuthConfig passes the file's "environments" member to EnvironmentsFromJson, which decodes
 * each entry through EnvConfigFromJson. Decoding stops at the first wrong type, and the outer
 * levels add the environment key and the file path to the error. The two writers produce the same
 * member names that the readers look up.
 */
#include "zorvkey/config/env_config.h"

#include "common/paths.h"
#include "common/file.h"
#include "log/log.h"

namespace zorv::config {
namespace {

Error NotAn(std::string_view what, std::string_view member) {
  return Error("the value of " + log::Quote(member) + " is not " + std::string(what));
}

// Null gives an empty map, like an empty object. An error names the full path of the bad value,
// such as "custom_auth_params.prompt".
Result<std::map<std::string, std::string>> TextMap(const json::Json& v, std::string_view member) {
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return NotAn("an object", member);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) {
      // Indexing alone creates the entry, so a null value keeps its key with an empty text.
      out[it.key()];
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      return NotAn("a string", std::string(member) + "." + it.key());
    }
  }
  return out;
}

}  // namespace

// Only a wrong type is an error. No member is required here, so code that depends on a URL or
// client ID must check for it.
Result<EnvConfig> EnvConfigFromJson(const json::Json& v) {
  EnvConfig env;
  if (v.is_null()) return env;
  if (!v.is_object()) return Error("an environment is not a JSON object");
  struct Field {
    std::string_view key;
    std::string* target;
  };
  for (const Field& f : {Field{"display_name", &env.DisplayName}, Field{"api_host", &env.APIHost},
                         Field{"auth_url", &env.AuthURL}, Field{"token_url", &env.TokenURL},
                         Field{"client_id", &env.ClientID}, Field{"redirect_uri", &env.RedirectURI},
                         Field{"scope", &env.Scope}}) {
    bool type_error = false;
    json::GetString(v, f.key, f.target, &type_error);
    if (type_error) return NotAn("a string", f.key);
  }
  if (const json::Json* params = json::Member(v, "custom_auth_params")) {
    auto m = TextMap(*params, "custom_auth_params");
    if (!m.ok()) return m.error();
    env.CustomAuthParams = std::move(m).value();
  }
  return env;
}

Result<Environments> EnvironmentsFromJson(const json::Json& v) {
  Environments out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Error("the environments are not a JSON object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto env = EnvConfigFromJson(*it);
    // One bad environment rejects the whole set, so callers never get a partial result.
    if (!env.ok()) return Error::Wrap("environment " + log::Quote(it.key()), env.error());
    out[it.key()] = std::move(env).value();
  }
  return out;
}

json::OrderedJson EnvConfigToJson(const EnvConfig& env) {
  json::OrderedJson j = json::OrderedJson::object();
  j["display_name"] = env.DisplayName;
  j["api_host"] = env.APIHost;
  j["auth_url"] = env.AuthURL;
  j["token_url"] = env.TokenURL;
  j["client_id"] = env.ClientID;
  j["redirect_uri"] = env.RedirectURI;
  j["scope"] = env.Scope;
  // Left out when empty; reading it back gives an empty map again.
  if (!env.CustomAuthParams.empty()) {
    json::OrderedJson params = json::OrderedJson::object();
    for (const auto& [k, val] : env.CustomAuthParams) params[k] = val;
    j["custom_auth_params"] = std::move(params);
  }
  return j;
}

json::OrderedJson EnvironmentsToJson(const Environments& envs) {
  json::OrderedJson j = json::OrderedJson::object();
  for (const auto& [key, env] : envs) j[key] = EnvConfigToJson(env);
  return j;
}

Result<Environments> LoadOAuthConfig(const std::string& config_dir) {
  const std::string path = paths::Join(config_dir, "env_config.json");
  log::Debugf("Attempting to load OAuth config from: {}", path);
  auto text = ReadWholeFile(path);
  // Unlike the settings file, a missing file is an error here.
  if (!text.ok()) return Error::Wrap("failed to read OAuth config from " + path, text.error());
  auto doc = json::Parse(*text);
  // Starts empty, so a null document or an object without "environments" is reported as having no
  // environments, not as a parse failure.
  Result<Environments> envs = Environments{};
  if (!doc.ok()) {
    envs = doc.error();
  } else if (doc->is_object()) {
    if (const json::Json* member = json::Member(*doc, "environments")) envs = EnvironmentsFromJson(*member);
  } else if (!doc->is_null()) {
    envs = Error("the OAuth config is not a JSON object");
  }
  if (!envs.ok()) return Error::Wrap("failed to parse OAuth config from " + path, envs.error());
  // Success therefore promises at least one environment.
  if (envs->empty()) return Error("no environments found in OAuth config at " + path);
  log::Infof("Successfully loaded OAuth config from: {}", path);
  return envs;
}

}  // namespace zorv::config
