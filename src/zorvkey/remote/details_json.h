// The JSON of a signature's details reply, read without its certificates.
#pragma once

#include <string_view>

#include "common/json.h"

namespace zorv::remote {

// The value json::Json::parse makes of body, except that the strings of the
// array at "cert" / "certificates" (names in any case) are left out. False
// exactly when parse finds no JSON there.
bool parseDetailsWithoutCertificates(std::string_view body, json::Json* out);

}  // namespace zorv::remote
