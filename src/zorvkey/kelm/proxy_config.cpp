#include "zorvkey/kelm/proxy_config.h"

namespace zorv::kelm {

// No proxy integration is configured yet: every request goes direct.
void MaybeRefreshProxyAsync() {}

}  // namespace zorv::kelm
