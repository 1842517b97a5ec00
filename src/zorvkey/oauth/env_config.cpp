/*
 * Loads the table of OAuth environments from env_config.json in a given directory; an unreadable
 * file, malformed JSON and an empty table each become an error that names the path.
 */
#include "zorvkey/oauth/env_config.h"

#include "common/file.h"
#include "common/paths.h"
#include "log/log.h"

namespace zorv::oauth {
Result<Environments> LoadOAuthConfig(const std::string& config_dir) {
  const std::string path = paths::Join(config_dir, "env_config.json");
  log::Debugf("Attempting to load OAuth config from: {}", path);
  auto text = ReadWholeFile(path);
  if (!text.ok()) return Error::Wrap("failed to read OAuth config from " + path, text.error());
  auto doc = json::Parse(*text);
  // Starts as an empty table, so a JSON null or an object without "environments" gets past the
  // parse check and ends in the "no environments found" error.
  Result<Environments> envs = Environments{};
  if (!doc.ok()) {
    envs = doc.error();
  } else if (doc->is_object()) {
    if (const json::Json* member = json::Member(*doc, "environments")) {
      envs = dialog_protocol::EnvironmentsFromJson(*member);
    }
  } else if (!doc->is_null()) {
    envs = Error("the OAuth config is not a JSON object");
  }
  if (!envs.ok()) return Error::Wrap("failed to parse OAuth config from " + path, envs.error());
  if (envs->empty()) return Error("no environments found in OAuth config at " + path);
  log::Infof("Successfully loaded OAuth config from: {}", path);
  return envs;
}

}  // namespace zorv::oauth
