/*
 * Pairs two constant arrays by index into one map from mechanism type to its key sizes and flags,
 * and lends that map out by const reference. The map is built on the first call of Table, which a
 * reference in this file triggers at load, so later callers find it ready.
 */
#include "zorvkey/types/mechanism.h"

#include <array>

namespace zorv::types {
namespace {

// RSA and EC sizes are in bits.
constexpr CK_ULONG kRsaMin = 1024, kRsaMax = 16384, kEcMin = 112, kEcMax = 521;
constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kEcFlags = kSignVerify | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;

// Two parallel lists: the types and their records.
constexpr std::array<CK_MECHANISM_TYPE, 31> kTypes = {
    CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS,           CKM_RSA_PKCS_PSS,
    CKM_EDDSA,                 CKM_EC_EDWARDS_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN,
    CKM_ECDSA,                 CKM_ECDSA_SHA1,         CKM_ECDSA_SHA224,
    CKM_ECDSA_SHA256,          CKM_ECDSA_SHA384,       CKM_ECDSA_SHA512,
    CKM_SHA_1,                 CKM_SHA224,             CKM_SHA256,
    CKM_SHA384,                CKM_SHA512,             CKM_SHA3_224,
    CKM_SHA3_256,              CKM_SHA3_384,           CKM_SHA3_512,
    CKM_SHA1_RSA_PKCS,         CKM_SHA224_RSA_PKCS,    CKM_SHA256_RSA_PKCS,
    CKM_SHA384_RSA_PKCS,       CKM_SHA512_RSA_PKCS,    CKM_SHA1_RSA_PKCS_PSS,
    CKM_SHA224_RSA_PKCS_PSS,   CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS,
    CKM_SHA512_RSA_PKCS_PSS,
};

constexpr MechanismInfo kRsaGen{kRsaMin, kRsaMax, CKF_GENERATE_KEY_PAIR};
constexpr MechanismInfo kRsa{kRsaMin, kRsaMax, kSignVerify};
constexpr MechanismInfo kEcGen{kEcMin, kEcMax, CKF_GENERATE_KEY_PAIR};
constexpr MechanismInfo kEc{kEcMin, kEcMax, kEcFlags};
// A digest takes no key, so both sizes are 0.
constexpr MechanismInfo kDigest{0, 0, CKF_DIGEST};

// Entry i describes kTypes[i]; for example, index 12 pairs CKM_SHA_1 with kDigest. Insert or
// remove in both lists at the same place: a missing record at the end would still compile and
// leave a zeroed entry.
constexpr std::array<MechanismInfo, 31> kInfos = {
    kRsaGen, kRsa, kRsa,
    MechanismInfo{kEcMin, kEcMax, kSignVerify | CKF_GENERATE_KEY_PAIR}, kEcGen, kEcGen,
    kEc, kEc, kEc,
    kEc, kEc, kEc,
    kDigest, kDigest, kDigest,
    kDigest, kDigest, kDigest,
    kDigest, kDigest, kDigest,
    kRsa, kRsa, kRsa,
    kRsa, kRsa, kRsa,
    kRsa, kRsa, kRsa,
    kRsa,
};

const std::map<CK_MECHANISM_TYPE, Mechanism>& Table() {
  // The map is never deleted, so references to it stay usable while other static objects are
  // destroyed at exit.
  static const auto* table = [] {
    auto* m = new std::map<CK_MECHANISM_TYPE, Mechanism>;
    // emplace keeps the first record if a type is listed twice, so a duplicate would shrink the
    // map without an error.
    for (std::size_t i = 0; i < kTypes.size(); ++i) m->emplace(kTypes[i], Mechanism{kTypes[i], kInfos[i]});
    return m;
  }();
  return *table;
}

[[maybe_unused]] const auto& g_table_at_load = Table();

}  // namespace

const std::map<CK_MECHANISM_TYPE, Mechanism>& Mechanisms() { return Table(); }

}  // namespace zorv::types
