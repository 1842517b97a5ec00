// The proxy settings record, as the local assistant hands it out and as the
// store keeps it. Header only: the store uses it without the client.
#pragma once

#include <cstdint>
#include <string>

namespace zorv::kelm {

struct ProxyConfig {
  bool Enabled = false;     // a proxy (custom or system) is to be used
  std::string ProxyType;    // "HTTP", "HTTPS", "SOCKS5", ... upper case; empty for none
  std::string Server;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;     // in the clear; empty for none or when it could not be decrypted
  bool UseSystemProxy = false;
  bool operator==(const ProxyConfig&) const = default;
};

}  // namespace zorv::kelm
