// Object identifiers, as sequences of arcs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/encoding.h"

namespace zorv::types {

using Oid = std::vector<std::uint32_t>;

// "1.2.840.10045.3.1.7"
std::string OidText(const Oid& oid);
// The DER OBJECT IDENTIFIER (tag, length, arcs).
Bytes OidDer(const Oid& oid);

inline const Oid OIDNamedCurveP224 = {1, 3, 132, 0, 33};
inline const Oid OIDNamedCurveP256 = {1, 2, 840, 10045, 3, 1, 7};
inline const Oid OIDNamedCurveP384 = {1, 3, 132, 0, 34};
inline const Oid OIDNamedCurveP521 = {1, 3, 132, 0, 35};
inline const Oid OIDNamedCurveP192 = {1, 2, 840, 10045, 3, 1, 1};
inline const Oid OIDNamedCurveBrainpoolP256r1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 7};
inline const Oid OIDNamedCurveBrainpoolP256t1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 8};
inline const Oid OIDNamedCurveBrainpoolP384r1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 11};
inline const Oid OIDNamedCurveBrainpoolP384t1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 12};
inline const Oid OIDNamedCurveBrainpoolP512r1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 13};
inline const Oid OIDNamedCurveBrainpoolP512t1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 14};

}  // namespace zorv::types
