#include "zorvkey/types/curves.h"

#include <openssl/obj_mac.h>

#include <array>

namespace zorv::types {
namespace {

class NamedCurve : public Curve {
 public:
  constexpr NamedCurve(std::string_view name, int bits, int nid) : name_(name), bits_(bits), nid_(nid) {}
  std::string_view Name() const override { return name_; }
  int BitSize() const override { return bits_; }
  int Nid() const override { return nid_; }

 private:
  std::string_view name_;
  int bits_;
  int nid_;
};

const NamedCurve kP192("P-192", 192, 0);
const NamedCurve kP224("P-224", 224, NID_secp224r1);
const NamedCurve kP256("P-256", 256, NID_X9_62_prime256v1);
const NamedCurve kP384("P-384", 384, NID_secp384r1);
const NamedCurve kP521("P-521", 521, NID_secp521r1);
const NamedCurve kBp256r1("brainpoolP256r1", 256, NID_brainpoolP256r1);
const NamedCurve kBp256t1("brainpoolP256t1", 256, NID_brainpoolP256t1);
const NamedCurve kBp384r1("brainpoolP384r1", 384, NID_brainpoolP384r1);
const NamedCurve kBp384t1("brainpoolP384t1", 384, NID_brainpoolP384t1);
const NamedCurve kBp512r1("brainpoolP512r1", 512, NID_brainpoolP512r1);
const NamedCurve kBp512t1("brainpoolP512t1", 512, NID_brainpoolP512t1);

struct Row {
  const Curve* curve;
  const Oid* oid;
  int nid;
};

// In the order NamedCurveFromOID tries them.
const std::array<Row, 11>& Rows() {
  static const std::array<Row, 11> rows = {{
      {&kP224, &OIDNamedCurveP224, NID_secp224r1},
      {&kP256, &OIDNamedCurveP256, NID_X9_62_prime256v1},
      {&kP384, &OIDNamedCurveP384, NID_secp384r1},
      {&kP521, &OIDNamedCurveP521, NID_secp521r1},
      {&kP192, &OIDNamedCurveP192, NID_X9_62_prime192v1},
      {&kBp256r1, &OIDNamedCurveBrainpoolP256r1, NID_brainpoolP256r1},
      {&kBp256t1, &OIDNamedCurveBrainpoolP256t1, NID_brainpoolP256t1},
      {&kBp384r1, &OIDNamedCurveBrainpoolP384r1, NID_brainpoolP384r1},
      {&kBp384t1, &OIDNamedCurveBrainpoolP384t1, NID_brainpoolP384t1},
      {&kBp512r1, &OIDNamedCurveBrainpoolP512r1, NID_brainpoolP512r1},
      {&kBp512t1, &OIDNamedCurveBrainpoolP512t1, NID_brainpoolP512t1},
  }};
  return rows;
}

}  // namespace

const Curve* NamedCurveFromOID(const Oid& oid) {
  for (const Row& r : Rows()) {
    if (*r.oid == oid) return r.curve;
  }
  return nullptr;
}

std::optional<Oid> OIDFromNamedCurve(const Curve* curve) {
  for (const Row& r : Rows()) {
    if (r.curve == curve) return *r.oid;
  }
  return std::nullopt;
}

const Curve* P192() { return &kP192; }

const Curve* CurveFromNid(int nid) {
  for (const Row& r : Rows()) {
    if (r.nid == nid) return r.curve;
  }
  return nullptr;
}

}  // namespace zorv::types
