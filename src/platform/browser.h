// Opening a URL in the user's default browser.
//
// The desktop's own opener (xdg-open) is started without a shell and not
// waited for: the browser may run as long as the user likes. Its end is
// collected in the background.
#pragma once

#include <string>

#include "common/result.h"

namespace zorv::platform {

// Fails when the opener cannot be started (not installed, not executable);
// what the browser then does is not reported.
Status OpenURL(const std::string& url);

}  // namespace zorv::platform
