// Proxy settings from the local assistant service.
#pragma once

namespace zorv::kelm {

// Starts a background refresh of the proxy settings when they are stale;
// returns at once.
void MaybeRefreshProxyAsync();

}  // namespace zorv::kelm
