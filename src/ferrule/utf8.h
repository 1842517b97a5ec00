// UTF-8 checks for the texts that modules and files hand us.
#pragma once

#include <string_view>

namespace zorv::ferrule {

// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

}  // namespace zorv::ferrule
