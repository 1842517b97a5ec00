// The proxy-settings command of the local assistant service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "zorvkey/kelm/proxy_types.h"

namespace zorv::kelm {

inline constexpr std::string_view kProxyCommand = "/api/v1/proxy";

struct customProxyPayload {
  std::string type;  // kind of proxy, any case
  std::string server;
  std::string port;  // a decimal number as text
  std::string pacFileURL;  // not used
};

struct proxyAuthPayload {
  std::string type;  // only "basic" is used
  std::string userName;
  std::string password;  // encrypted, see DecryptProxyPassword
};

// Fills `config` with a custom proxy. A password that does not decrypt is
// left empty with a warning; only an unreadable port fails.
Status applyCustomProxySettings(ProxyConfig& config, const std::optional<customProxyPayload>& customProxy,
                                const std::optional<proxyAuthPayload>& authInfo, std::string_view nonce);

// The password the service encrypted under a key bound to the command's
// nonce text (AES-256-CBC, IV first).
Result<std::string> DecryptProxyPassword(std::string_view encrypted, std::string_view nonce);

}  // namespace zorv::kelm
