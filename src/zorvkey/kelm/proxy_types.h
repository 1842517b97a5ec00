// The proxy settings record of the local assistant; the store keeps it.
#pragma once

#include "zorvkey/store/proxy_repository.h"

namespace zorv::kelm {

using ProxyConfig = store::ProxyConfig;

}  // namespace zorv::kelm
