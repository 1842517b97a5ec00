// ProxyRepository: the last proxy settings handed out by the local
// assistant, one row shared by every process on the machine.
#pragma once

#include <optional>

#include "common/clock.h"
#include "common/result.h"
#include <cstdint>
#include <string>

namespace zorv::store {

// The proxy settings record, as the local assistant hands it out and as the
// store keeps it.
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

struct ProxyConfigRow {
  ProxyConfig Config;  // user name and password decrypted
  SystemTime UpdatedAt;
};

class ProxyRepository {
 public:
  virtual ~ProxyRepository() = default;
  // The stored row; nullopt (and no error) when there is none.
  virtual Result<std::optional<ProxyConfigRow>> GetProxyConfig() = 0;
  // Replaces the row, stamped with the current time; nullptr is refused.
  virtual Status UpsertProxyConfig(const ProxyConfig* config) = 0;
};

}  // namespace zorv::store
