#pragma once

#include <map>
#include <string_view>

#include "zorvkey/types/pkcs11.h"

namespace zorv::types {

// Return code to its PKCS#11 name; 90 rows.
const std::map<CK_RV, std::string_view>& StrError();
// The name of a code, or the empty text.
std::string_view ReturnCodeName(CK_RV rv);

}  // namespace zorv::types
