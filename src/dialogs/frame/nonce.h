// Per-run secrets that the window's URL carries and every guarded request
// must present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zorv::dialogs {

// n bytes from the system's cryptographic random source.
Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n);

// 16 of those bytes as 32 lower-case hexadecimal characters.
Result<std::string> MakeNonce();

// Equal texts; for texts of equal length the time taken does not depend on
// where they differ.
bool NonceEquals(std::string_view presented, std::string_view expected);

}  // namespace zorv::dialogs
