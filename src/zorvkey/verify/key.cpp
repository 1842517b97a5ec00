// The verification key from the attributes of a public-key object.
#include <algorithm>
#include <optional>

#include "der/der.h"
#include "zorvkey/types/curves.h"
#include "zorvkey/types/oids.h"
#include "zorvkey/verify/internal.h"
#include "zorvkey/verify/verify.h"

namespace zorv::verify {
namespace {

// Read in this order for every verification key.
const std::vector<CK_ATTRIBUTE_TYPE> kKeyAttributes = {
    CKA_CLASS, CKA_KEY_TYPE, CKA_VERIFY, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_EC_POINT,
};

// An OBJECT IDENTIFIER element that fills the input exactly.
std::optional<types::Oid> DecodeOID(const Bytes& in) {
  // ReadWhole is given the whole attribute value, so bytes after the element make the value
  // unusable instead of being skipped.
  auto content = der::ReadWhole(in, der::kObjectIdentifier, "OBJECT IDENTIFIER");
  if (!content) return std::nullopt;
  auto oid = der::ParseOid(*content);
  if (!oid) return std::nullopt;
  return *oid;
}

// The first entry of each type counts, whatever its validity mark says.
const types::AttrValue* FirstValue(const std::vector<types::Attribute>& attrs, CK_ATTRIBUTE_TYPE type) {
  for (const auto& a : attrs) {
    // The pointer refers into attrs and must not outlive that vector.
    if (a.Type == type) return &a.V;
  }
  return nullptr;
}

// Accepts a number held as signed or unsigned. A missing attribute, a negative number and a value
// of another type all give nullopt, so a caller needs only one test.
std::optional<std::uint64_t> IntegerValue(const types::AttrValue* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(v)) return *u;
  return std::nullopt;
}

// A missing attribute and one of another type both give nullptr; the result points into the
// attribute's own storage.
const Bytes* BytesValue(const types::AttrValue* v) { return v == nullptr ? nullptr : std::get_if<Bytes>(v); }

// Input made only of zeros comes out empty, which the RSA checks below rely on. The minimal form
// is also what BitLength needs, and it makes N.size() the true modulus length in bytes.
Bytes StripLeadingZeros(const Bytes& b) {
  auto it = std::find_if(b.begin(), b.end(), [](std::uint8_t x) { return x != 0; });
  return Bytes(it, b.end());
}

Result<types::VerificationKey> rsaPublicKey(const std::vector<types::Attribute>& attrs) {
  const Bytes* modulus = BytesValue(FirstValue(attrs, CKA_MODULUS));
  const Bytes* exponent = BytesValue(FirstValue(attrs, CKA_PUBLIC_EXPONENT));
  if (modulus == nullptr || exponent == nullptr) return PublicKeyInvalidErr;
  types::RSAVerifyKey key{StripLeadingZeros(*modulus), StripLeadingZeros(*exponent)};
  // The empty test has to come first, because back() on an empty vector is undefined. An even
  // number cannot be a product of two odd primes.
  if (key.N.empty() || (key.N.back() & 1) == 0) return PublicKeyInvalidErr;
  // Keeps the exponent below 2^63, so the loop below cannot shift bits out of e.
  if (key.E.size() > 8 || (key.E.size() == 8 && key.E[0] >= 0x80)) return PublicKeyInvalidErr;
  std::uint64_t e = 0;
  // Big-endian accumulation: 01 00 01 goes through 1 and 256 to 65537.
  for (std::uint8_t b : key.E) e = (e << 8) | b;
  // An exponent that was empty or all zeros leaves e at 0 and is refused here too.
  if (e < 3 || (e & 1) == 0) return PublicKeyInvalidErr;
  const std::size_t bits = BitLength(key.N);
  // Both bounds are inclusive. The lower one also guarantees a modulus of at least 128 bytes, so
  // the subtraction of the padding length in verifyRSA cannot wrap below zero.
  if (bits < 1024 || bits > 16384) return KeySizeRangeErr;
  return types::VerificationKey(std::move(key));
}

Result<types::VerificationKey> ecdsaPublicKey(const std::vector<types::Attribute>& attrs) {
  const Bytes* params = BytesValue(FirstValue(attrs, CKA_EC_PARAMS));
  const Bytes* point = BytesValue(FirstValue(attrs, CKA_EC_POINT));
  if (params == nullptr || point == nullptr) return PublicKeyInvalidErr;
  auto oid = DecodeOID(*params);
  if (!oid) return PublicKeyInvalidErr;
  const types::Curve* curve = types::NamedCurveFromOID(*oid);
  // P-192 is refused even when the lookup knows it, with the same error as an unknown curve. The
  // comparison is by address, so it relies on the lookup and P192() handing out the same object.
  if (curve == nullptr || curve == types::P192()) return CurveNotSupportedErr;
  // The attribute holds the point wrapped in a DER OCTET STRING, not the bare point; Unmarshal
  // gets only the content.
  auto encoded = der::ReadWhole(*point, der::kOctetString, "OCTET STRING");
  if (!encoded) return PublicKeyInvalidErr;
  // Length, the 04 prefix, both coordinates below p and the curve equation.
  auto p = curve->Unmarshal(*encoded);
  if (!p) return PublicKeyInvalidErr;
  return types::VerificationKey(types::ECVerifyKey{curve, std::move(p->X), std::move(p->Y)});
}

Result<types::VerificationKey> ed25519PublicKey(const std::vector<types::Attribute>& attrs) {
  const Bytes* params = BytesValue(FirstValue(attrs, CKA_EC_PARAMS));
  const Bytes* point = BytesValue(FirstValue(attrs, CKA_EC_POINT));
  if (params == nullptr || point == nullptr) return PublicKeyInvalidErr;
  auto oid = DecodeOID(*params);
  // The curve must be named by its OID; any other form of the parameters fails in DecodeOID.
  if (!oid || *oid != types::OIDPublicKeyEd25519) return PublicKeyInvalidErr;
  auto key = der::ReadWhole(*point, der::kOctetString, "OCTET STRING");
  // An Ed25519 public key is the 32-byte encoded point, kept here as it stands.
  if (!key || key->size() != 32) return PublicKeyInvalidErr;
  return types::VerificationKey(types::Ed25519VerifyKey{Bytes(key->begin(), key->end())});
}

}  // namespace

const std::vector<CK_ATTRIBUTE_TYPE>& KeyAttributes() { return kKeyAttributes; }

// The order of the checks decides which error a caller sees: class, permission to verify, key
// type, then the key material. A private key without CKA_VERIFY therefore reports the wrong type,
// not the missing permission.
Result<LoadedKey> KeyFromAttributes(const std::vector<types::Attribute>& attrs) {
  auto cls = IntegerValue(FirstValue(attrs, CKA_CLASS));
  // No class is what a handle that names no object gives.
  if (!cls) return InvalidKeyHandleErr;
  if (*cls != CKO_PUBLIC_KEY) return KeyTypeInconsistentErr;
  const types::AttrValue* verify_value = FirstValue(attrs, CKA_VERIFY);
  const bool* can_verify = verify_value == nullptr ? nullptr : std::get_if<bool>(verify_value);
  // A missing value, one that is not a bool, and false are all refused alike.
  if (can_verify == nullptr || !*can_verify) return KeyFunctionNotPermittedErr;
  auto key_type = IntegerValue(FirstValue(attrs, CKA_KEY_TYPE));
  if (!key_type) return InvalidKeyHandleErr;
  // The starting value is the answer for every key type the switch does not list.
  Result<types::VerificationKey> key = KeyTypeInconsistentErr;
  switch (*key_type) {
    case CKK_RSA: key = rsaPublicKey(attrs); break;
    case CKK_EC: key = ecdsaPublicKey(attrs); break;
    case CKK_EC_EDWARDS: key = ed25519PublicKey(attrs); break;
    default: break;
  }
  if (!key.ok()) return key.error();
  return LoadedKey{std::move(key).value(), static_cast<CK_KEY_TYPE>(*key_type)};
}

}  // namespace zorv::verify
