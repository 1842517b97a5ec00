// Per-run secrets that the window's URL carries and every guarded request
// must present.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace zorv::dialogs {

// 16 bytes from the system's cryptographic random source as 32 lower-case
// hexadecimal characters.
Result<std::string> MakeNonce();

// Equal texts; for texts of equal length the time taken does not depend on
// where they differ.
bool NonceEquals(std::string_view presented, std::string_view expected);

}  // namespace zorv::dialogs
