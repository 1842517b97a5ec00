// The eleven named curves. Each exists once in the process; a curve is one
// of the named curves only if it is one of these very objects.
#pragma once

#include <optional>
#include <string_view>

#include "zorvkey/types/oids.h"

namespace zorv::types {

class Curve {
 public:
  virtual ~Curve() = default;
  // "P-256", "brainpoolP256r1", ...
  virtual std::string_view Name() const = 0;
  virtual int BitSize() const = 0;
  // Bit size rounded up to whole bytes.
  int ByteSize() const { return (BitSize() + 7) / 8; }
  // The OpenSSL NID of the curve, or 0 where OpenSSL does no arithmetic
  // for us (the parameters-only P-192 object).
  virtual int Nid() const = 0;
};

// The curve for an OID, trying the curves in a fixed order; nullptr when
// none matches.
const Curve* NamedCurveFromOID(const Oid& oid);
// The OID of one of the shared curve objects; nullopt for any other object.
std::optional<Oid> OIDFromNamedCurve(const Curve* curve);
// The shared P-192 object.
const Curve* P192();
// The shared object for an OpenSSL curve NID, or nullptr.
const Curve* CurveFromNid(int nid);

}  // namespace zorv::types
