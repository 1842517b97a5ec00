// The eleven named curves. Each exists once in the process; a curve is one
// of the named curves only if it is one of these very objects.
#pragma once

#include <openssl/ec.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/result.h"
#include "zorvkey/types/oids.h"

namespace zorv::types {

// A curve's parameter set; values unsigned big-endian, ByteSize() bytes
// each. The coefficient a is -3 except for the brainpool r1 curves, so
// membership is tested with IsOnCurve, not by hand.
struct CurveParams {
  Bytes P;   // the field prime
  Bytes N;   // the order of the base point
  Bytes B;   // the coefficient b
  Bytes Gx;  // the base point
  Bytes Gy;
  int BitSize = 0;
  std::string Name;
};

// An affine point, coordinates unsigned big-endian. The point at infinity
// is (0, 0); results carry it as empty coordinates.
struct Point {
  Bytes X;
  Bytes Y;
  bool operator==(const Point&) const = default;
};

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

  virtual const CurveParams& Params() const = 0;
  // The curves OpenSSL backs also refuse coordinates not below p; the P-192
  // object reduces them modulo p.
  virtual bool IsOnCurve(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) const = 0;
  // Arithmetic refuses points that are not on the curve.
  virtual Result<Point> Add(const Point& a, const Point& b) const = 0;
  virtual Result<Point> Double(const Point& a) const = 0;
  // k is an unsigned big-endian scalar.
  virtual Result<Point> ScalarMult(const Point& a, std::span<const std::uint8_t> k) const = 0;
  virtual Result<Point> ScalarBaseMult(std::span<const std::uint8_t> k) const = 0;
  // Reads an uncompressed point (04, x, y); nullopt when the input is not
  // one.
  virtual std::optional<Point> Unmarshal(std::span<const std::uint8_t> data) const = 0;
  // OpenSSL's group of this curve, shared and read-only; nullptr for the
  // parameters-only P-192 object.
  virtual const EC_GROUP* Group() const = 0;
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
