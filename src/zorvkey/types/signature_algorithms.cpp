/*
 * Holds the algorithm tables behind signing and verification, and the lookups from PKCS#11 codes
 * into them. Build fills one Tables value in dependency order: prefixes, hashes, MGF and key
 * records, then the signature rows that copy from them. T() creates that value on first use, and
 * the accessors and lookups below read it through T(). Results are references, pointers or a span
 * into this shared storage, so callers must not free them. An unknown code yields nullptr, which
 * callers have to check.
 */
#include "zorvkey/types/signature_algorithms.h"

#include <array>
#include <variant>

namespace zorv::types {
namespace {

struct Tables {
  // Build reads this with at(), so a hash without an entry here throws std::out_of_range and no
  // table is created.
  std::map<HashId, Bytes> prefixes;
  KeyAlgorithm rsa, ecdsa, eddsa;
  // Stands for mechanisms that do no hashing of their own. The signature rows use it, but the hash
  // lookups do not return it.
  HashAlgorithm none;
  HashAlgorithm sha1, sha224, sha256, sha384, sha512;
  HashAlgorithm sha3_224, sha3_256, sha3_384, sha3_512;
  MGFAlgorithm mgf1_sha1, mgf1_sha256, mgf1_sha384, mgf1_sha512;
  std::array<SignatureAlgorithm, 28> rows;
  // Positions of the two CKM_EDDSA rows.
  static constexpr std::size_t kPureEddsa = 26;
  // Ten PKCS#1 v1.5 rows, ten PSS rows and six ECDSA rows come first: 10 + 10 + 6 = 26, then 27.
  // Inserting a row before these two means moving both constants.
  static constexpr std::size_t kHashedEddsa = 27;
};

// The records hold copies, not pointers into the local value, so the result can be returned and
// moved to the heap without leaving anything dangling.
Tables Build() {
  Tables t;
  // Each step copies what the earlier ones finished.
  t.prefixes = {
      {HashId::kSHA1, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
      {HashId::kSHA224, {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                         0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1C}},
      {HashId::kSHA256, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
      {HashId::kSHA384, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                         0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
      {HashId::kSHA512, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                         0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
      {HashId::kSHA3_224, {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x07, 0x05, 0x00, 0x04, 0x1C}},
      {HashId::kSHA3_256, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x08, 0x05, 0x00, 0x04, 0x20}},
      {HashId::kSHA3_384, {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x09, 0x05, 0x00, 0x04, 0x30}},
      {HashId::kSHA3_512, {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x0A, 0x05, 0x00, 0x04, 0x40}},
  };

  // Takes the prefix from the map, so the record and RSAv15HashPrefixes() agree.
  auto hash = [&t](HashId id, const char* name, CK_MECHANISM_TYPE mech, const Oid& oid) {
    return HashAlgorithm{id, name, mech, oid, t.prefixes.at(id)};
  };
  t.sha1 = hash(HashId::kSHA1, "SHA1", CKM_SHA_1, OIDSHA1);
  t.sha224 = hash(HashId::kSHA224, "SHA-224", CKM_SHA224, OIDSHA224);
  t.sha256 = hash(HashId::kSHA256, "SHA-256", CKM_SHA256, OIDSHA256);
  t.sha384 = hash(HashId::kSHA384, "SHA-384", CKM_SHA384, OIDSHA384);
  t.sha512 = hash(HashId::kSHA512, "SHA-512", CKM_SHA512, OIDSHA512);
  t.sha3_224 = hash(HashId::kSHA3_224, "SHA3-224", CKM_SHA3_224, OIDSHA3_224);
  t.sha3_256 = hash(HashId::kSHA3_256, "SHA3-256", CKM_SHA3_256, OIDSHA3_256);
  t.sha3_384 = hash(HashId::kSHA3_384, "SHA3-384", CKM_SHA3_384, OIDSHA3_384);
  t.sha3_512 = hash(HashId::kSHA3_512, "SHA3-512", CKM_SHA3_512, OIDSHA3_512);
  // New() recognises this record by its name, so the text must stay exactly "NONE". Its mechanism,
  // identifier and prefix hold no usable value.
  t.none = HashAlgorithm{HashId::kNone, "NONE", 0, {}, {}};

  // These records differ in the hash identifier, which is the hash that MGF1 runs on.
  t.mgf1_sha1 = {"MGF1_SHA1", OIDSHA1};
  t.mgf1_sha256 = {"MGF1_SHA256", OIDSHA256};
  t.mgf1_sha384 = {"MGF1_SHA384", OIDSHA384};
  t.mgf1_sha512 = {"MGF1_SHA512", OIDSHA512};

  t.rsa = {"RSA", CKK_RSA, OIDPublicKeyRSA};
  t.ecdsa = {"ECDSA", CKK_EC, OIDPublicKeyECDSA};
  t.eddsa = {"EDDSA", CKK_EC_EDWARDS, OIDPublicKeyEd25519};

  // The empty identifier for rows that have none, such as SHA224-RSA. Not to be confused with
  // t.none, the hash record.
  const Oid none;
  // Order matters, since the two EdDSA rows are reached by index. If the array size were raised
  // without adding a row, the spare one would have mechanism 0 and a lookup of 0 would find it.
  // The NONE rows for PKCS#1 v1.5 and ECDSA carry the public-key identifier, as no hash is fixed
  // there.
  t.rows = {{
      {"NONE-RSA", "NONEwithRSA", CKM_RSA_PKCS, OIDPublicKeyRSA, t.rsa, t.none},
      {"SHA1-RSA", "SHA1withRSA", CKM_SHA1_RSA_PKCS, OIDSignatureSHA1WithRSA, t.rsa, t.sha1},
      {"SHA224-RSA", "SHA224withRSA", CKM_SHA224_RSA_PKCS, none, t.rsa, t.sha224},
      {"SHA256-RSA", "SHA256withRSA", CKM_SHA256_RSA_PKCS, OIDSignatureSHA256WithRSA, t.rsa, t.sha256},
      {"SHA384-RSA", "SHA384withRSA", CKM_SHA384_RSA_PKCS, OIDSignatureSHA384WithRSA, t.rsa, t.sha384},
      {"SHA512-RSA", "SHA512withRSA", CKM_SHA512_RSA_PKCS, OIDSignatureSHA512WithRSA, t.rsa, t.sha512},
      {"SHA3-224-RSA", "SHA3-224withRSA", CKM_SHA3_224_RSA_PKCS, none, t.rsa, t.sha3_224},
      {"SHA3-256-RSA", "SHA3-256withRSA", CKM_SHA3_256_RSA_PKCS, none, t.rsa, t.sha3_256},
      {"SHA3-384-RSA", "SHA3-384withRSA", CKM_SHA3_384_RSA_PKCS, none, t.rsa, t.sha3_384},
      {"SHA3-512-RSA", "SHA3-512withRSA", CKM_SHA3_512_RSA_PKCS, none, t.rsa, t.sha3_512},
      {"NONE-RSAPSS", "NONEwithRSASSA-PSS", CKM_RSA_PKCS_PSS, OIDSignatureRSAPSS, t.rsa, t.none},
      {"SHA1-RSAPSS", "SHA1withRSA/PSS", CKM_SHA1_RSA_PKCS_PSS, OIDSignatureRSAPSS, t.rsa, t.sha1},
      {"SHA224-RSAPSS", "SHA224withRSA/PSS", CKM_SHA224_RSA_PKCS_PSS, OIDSignatureRSAPSS, t.rsa, t.sha224},
      {"SHA256-RSAPSS", "SHA256withRSA/PSS", CKM_SHA256_RSA_PKCS_PSS, OIDSignatureRSAPSS, t.rsa, t.sha256},
      {"SHA384-RSAPSS", "SHA384withRSA/PSS", CKM_SHA384_RSA_PKCS_PSS, OIDSignatureRSAPSS, t.rsa, t.sha384},
      {"SHA512-RSAPSS", "SHA512withRSA/PSS", CKM_SHA512_RSA_PKCS_PSS, OIDSignatureRSAPSS, t.rsa, t.sha512},
      {"SHA3-224-RSAPSS", "SHA3-224withRSA/PSS", CKM_SHA3_224_RSA_PKCS_PSS, none, t.rsa, t.sha3_224},
      {"SHA3-256-RSAPSS", "SHA3-256withRSA/PSS", CKM_SHA3_256_RSA_PKCS_PSS, none, t.rsa, t.sha3_256},
      {"SHA3-384-RSAPSS", "SHA3-384withRSA/PSS", CKM_SHA3_384_RSA_PKCS_PSS, none, t.rsa, t.sha3_384},
      {"SHA3-512-RSAPSS", "SHA3-512withRSA/PSS", CKM_SHA3_512_RSA_PKCS_PSS, none, t.rsa, t.sha3_512},
      {"ECDSA-NONE", "NONEwithECDSA", CKM_ECDSA, OIDPublicKeyECDSA, t.ecdsa, t.none},
      {"ECDSA-SHA1", "SHA1withECDSA", CKM_ECDSA_SHA1, OIDSignatureECDSAWithSHA1, t.ecdsa, t.sha1},
      {"ECDSA-SHA224", "SHA224withECDSA", CKM_ECDSA_SHA224, none, t.ecdsa, t.sha224},
      {"ECDSA-SHA256", "SHA256withECDSA", CKM_ECDSA_SHA256, OIDSignatureECDSAWithSHA256, t.ecdsa, t.sha256},
      {"ECDSA-SHA384", "SHA384withECDSA", CKM_ECDSA_SHA384, OIDSignatureECDSAWithSHA384, t.ecdsa, t.sha384},
      {"ECDSA-SHA512", "SHA512withECDSA", CKM_ECDSA_SHA512, OIDSignatureECDSAWithSHA512, t.ecdsa, t.sha512},
      // The prehash of Ed25519ph is chosen from the parameter, not from
      // the row, so both rows carry the NONE record.
      {"EDDSA-SHA512", "Ed25519", CKM_EDDSA, OIDSignatureEDDSAWithSHA512, t.eddsa, t.none},
      {"EDDSA-SHA512", "Ed25519ph", CKM_EDDSA, OIDSignatureEDDSAWithSHA512, t.eddsa, t.none},
  }};
  return t;
}

// Built on first use under the thread-safe initialisation of local
// statics, never written again and never freed: hosts may call in from any
// thread until the process ends.
const Tables& T() {
  // If Build throws, the static stays unset and the next call tries again.
  static const Tables* const tables = new Tables(Build());
  return *tables;
}

}  // namespace

std::unique_ptr<types::Hash> HashAlgorithm::New() const {
  // The test is on the name, not on the hash identifier, so a default-constructed record, whose
  // name is empty, goes to NewHash instead.
  if (Name == "NONE") return NoopHash();
  return NewHash(Hash);
}

const std::map<HashId, Bytes>& RSAv15HashPrefixes() { return T().prefixes; }

const KeyAlgorithm& RSA() { return T().rsa; }
const KeyAlgorithm& ECDSA() { return T().ecdsa; }
const KeyAlgorithm& EDDSA() { return T().eddsa; }

// HashAlgFromPKCS11Mechanism(CKM_SHA256) returns the address of SHA256(), but the hash inside a
// signature row is a separate copy. Compare those by value, not by address.
const HashAlgorithm& SHA1() { return T().sha1; }
const HashAlgorithm& SHA224() { return T().sha224; }
const HashAlgorithm& SHA256() { return T().sha256; }
const HashAlgorithm& SHA384() { return T().sha384; }
const HashAlgorithm& SHA512() { return T().sha512; }
const HashAlgorithm& SHA3_224() { return T().sha3_224; }
const HashAlgorithm& SHA3_256() { return T().sha3_256; }
const HashAlgorithm& SHA3_384() { return T().sha3_384; }
const HashAlgorithm& SHA3_512() { return T().sha3_512; }

const MGFAlgorithm& MGF1_SHA1() { return T().mgf1_sha1; }
const MGFAlgorithm& MGF1_SHA256() { return T().mgf1_sha256; }
const MGFAlgorithm& MGF1_SHA384() { return T().mgf1_sha384; }
const MGFAlgorithm& MGF1_SHA512() { return T().mgf1_sha512; }

// The span stays valid until the process ends, as the rows are neither moved nor freed.
std::span<const SignatureAlgorithm> SignatureAlgorithms() { return T().rows; }

const SignatureAlgorithm* SigAlgFromPKCS11Mechanism(CK_MECHANISM_TYPE mechanism,
                                                    const MechanismParameter& parameter,
                                                    CK_ULONG /*parameterLength*/) {
  const Tables& t = T();
  // Both Ed25519 rows share this mechanism, so the scan below would stop at the pure one and never
  // reach the prehashed one.
  if (mechanism == CKM_EDDSA) {
    // Null when the parameter is absent or of another kind, and the pure row is then chosen. An
    // unsuitable parameter is not refused here; verifyEd25519 does that. A context without PhFlag
    // also selects the pure row.
    const auto* eddsa = std::get_if<EddsaParams>(&parameter);
    return &t.rows[eddsa != nullptr && eddsa->PhFlag ? Tables::kHashedEddsa : Tables::kPureEddsa];
  }
  for (const SignatureAlgorithm& row : t.rows) {
    // Apart from CKM_EDDSA no mechanism occurs twice, so the first match is the sole one.
    if (row.Mechanism == mechanism) return &row;
  }
  return nullptr;
}

const HashAlgorithm* HashAlgFromPKCS11Mechanism(CK_MECHANISM_TYPE mechanism) {
  const Tables& t = T();
  // The NONE record is left out, so mechanism 0 gives nullptr. So does a combined mechanism such
  // as CKM_SHA256_RSA_PKCS, because the digest mechanisms are what is compared.
  for (const HashAlgorithm* h : {&t.sha1, &t.sha224, &t.sha256, &t.sha384, &t.sha512, &t.sha3_224,
                                 &t.sha3_256, &t.sha3_384, &t.sha3_512}) {
    if (h->Mechanism == mechanism) return h;
  }
  return nullptr;
}

const HashAlgorithm* HashAlgFromPKCS11MGFParameter(CK_RSA_PKCS_MGF_TYPE mgf) {
  const Tables& t = T();
  // Returns the full hash record, not an MGF record, so the result can also create a hash object
  // through New().
  switch (mgf) {
    case CKG_MGF1_SHA1: return &t.sha1;
    case CKG_MGF1_SHA256: return &t.sha256;
    case CKG_MGF1_SHA384: return &t.sha384;
    case CKG_MGF1_SHA512: return &t.sha512;
    case CKG_MGF1_SHA224: return &t.sha224;
    case CKG_MGF1_SHA3_224: return &t.sha3_224;
    case CKG_MGF1_SHA3_256: return &t.sha3_256;
    case CKG_MGF1_SHA3_384: return &t.sha3_384;
    case CKG_MGF1_SHA3_512: return &t.sha3_512;
    default: return nullptr;
  }
}

const MGFAlgorithm* MGFAlgFromPKCS11MGF(CK_RSA_PKCS_MGF_TYPE mgf) {
  const Tables& t = T();
  switch (mgf) {
    case CKG_MGF1_SHA1: return &t.mgf1_sha1;
    case CKG_MGF1_SHA256: return &t.mgf1_sha256;
    case CKG_MGF1_SHA384: return &t.mgf1_sha384;
    case CKG_MGF1_SHA512: return &t.mgf1_sha512;
    // SHA-224 and the SHA-3 codes end here, although HashAlgFromPKCS11MGFParameter knows them. A
    // caller using both lookups must check each result.
    default: return nullptr;
  }
}

}  // namespace zorv::types
