// The OAuth environments of the signing platform, from env_config.json.
#pragma once

#include <string>

#include "common/result.h"
#include "dialog_protocol/loginsheet.h"

namespace zorv::oauth {

using dialog_protocol::EnvConfig;
using dialog_protocol::Environments;

// Reads env_config.json of the configuration directory; an error when the
// file cannot be read or parsed or lists no environment.
Result<Environments> LoadOAuthConfig(const std::string& config_dir);

}  // namespace zorv::oauth
