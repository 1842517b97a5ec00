/*
 * Converts the sign-in environments and the sign-in answer between structs and JSON. Environments
 * are read from the outside in: the map, then each environment, then its extra parameters, and the
 * first failure ends the whole read. Writing follows the same nesting. The answer is a flat record
 * and goes through a Reader instead.
 */
#include "dialog_protocol/loginsheet.h"

#include "dialog_protocol/reader.h"
#include "log/log.h"

namespace zorv::dialog_protocol {
namespace {

// Takes only the member's name, so the offending value can't reach the error text.
Error NotAn(std::string_view what, std::string_view member) {
  return Error("the value of " + log::Quote(member) + " is not " + std::string(what));
}

Result<std::map<std::string, std::string>> TextMap(const json::Json& v, std::string_view member) {
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return NotAn("an object", member);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) {
      // The subscript alone creates the entry with an empty string, so {"a": null} keeps the key
      // "a" instead of dropping it.
      out[it.key()];
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      // The dotted path shows where the fault is, for example custom_auth_params.audience.
      return NotAn("a string", std::string(member) + "." + it.key());
    }
  }
  return out;
}

}  // namespace

Result<EnvConfig> EnvConfigFromJson(const json::Json& v) {
  EnvConfig env;
  if (v.is_null()) return env;
  if (!v.is_object()) return Error("an environment is not a JSON object");
  struct Field {
    std::string_view key;
    std::string* target;
  };
  // Pairs each member name with the field it fills. The pointers lead into the local env, and the
  // first wrong type in this order is the one reported.
  for (const Field& f : {Field{"display_name", &env.DisplayName}, Field{"api_host", &env.APIHost},
                         Field{"auth_url", &env.AuthURL}, Field{"token_url", &env.TokenURL},
                         Field{"client_id", &env.ClientID}, Field{"redirect_uri", &env.RedirectURI},
                         Field{"scope", &env.Scope}}) {
    bool type_error = false;
    json::GetString(v, f.key, f.target, &type_error);
    if (type_error) return NotAn("a string", f.key);
  }
  // An absent member leaves the map empty, and TextMap gives the same result for null.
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
    // Puts the environment's key in front, since the inner error names only the member.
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
  if (!env.CustomAuthParams.empty()) {
    json::OrderedJson params = json::OrderedJson::object();
    for (const auto& [k, val] : env.CustomAuthParams) params[k] = val;
    j["custom_auth_params"] = std::move(params);
  }
  return j;
}

json::OrderedJson EnvironmentsToJson(const Environments& envs) {
  json::OrderedJson j = json::OrderedJson::object();
  // The map iterates in key order and the ordered object keeps insertion order, so equal maps give
  // the same order of members.
  for (const auto& [key, env] : envs) j[key] = EnvConfigToJson(env);
  return j;
}

std::string WriteEnvironments(const Environments& envs) { return json::Dump(EnvironmentsToJson(envs)); }

Result<Environments> ParseEnvironments(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  // EnvironmentsFromJson would read null as no environments; this stricter test makes a text of
  // just null an error.
  if (!doc->is_object()) return Error("the environments are not a JSON object");
  return EnvironmentsFromJson(*doc);
}

Result<OAuthResult> ParseOAuthResult(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc.ok()) return doc.error();
  OAuthResult r;
  Reader rd(*doc);
  rd.Text("selected_env", &r.selected_env);
  rd.Text("access_token", &r.access_token);
  rd.Text("refresh_token", &r.refresh_token);
  rd.Text("code_verifier", &r.code_verifier);
  rd.Text("id_token", &r.id_token);
  rd.Int("expires_in", &r.expires_in);
  rd.Text("token_type", &r.token_type);
  rd.Text("error", &r.error);
  // Type errors are collected while reading and looked at once here, so a faulty answer is never
  // returned half filled.
  if (auto st = rd.Done(); !st.ok()) return st.error();
  return r;
}

json::OrderedJson OAuthResultJson(const OAuthResult& r) {
  json::OrderedJson j = json::OrderedJson::object();
  j["selected_env"] = r.selected_env;
  j["access_token"] = r.access_token;
  j["refresh_token"] = r.refresh_token;
  j["code_verifier"] = r.code_verifier;
  j["id_token"] = r.id_token;
  j["expires_in"] = r.expires_in;
  // The two optional members are skipped when empty, which reads back as the same empty string.
  if (!r.token_type.empty()) j["token_type"] = r.token_type;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

std::string WriteOAuthResult(const OAuthResult& r) { return json::Dump(OAuthResultJson(r)); }

}  // namespace zorv::dialog_protocol
