// ProxyRepository: the last proxy settings handed out by the local
// assistant, one row shared by every process on the machine.
#pragma once

#include <optional>

#include "common/clock.h"
#include "common/result.h"
#include "zorvkey/kelm/proxy_types.h"

namespace zorv::store {

struct ProxyConfigRow {
  kelm::ProxyConfig Config;  // user name and password decrypted
  SystemTime UpdatedAt;
};

class ProxyRepository {
 public:
  virtual ~ProxyRepository() = default;
  // The stored row; nullopt (and no error) when there is none.
  virtual Result<std::optional<ProxyConfigRow>> GetProxyConfig() = 0;
  // Replaces the row, stamped with the current time; nullptr is refused.
  virtual Status UpsertProxyConfig(const kelm::ProxyConfig* config) = 0;
};

}  // namespace zorv::store
