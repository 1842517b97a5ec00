// The standard's C types, from p11-kit, plus the few names that header
// does not carry.
#pragma once

#include <p11-kit/pkcs11.h>

#ifndef CKM_SHA3_256_RSA_PKCS
#define CKM_SHA3_256_RSA_PKCS 0x60UL
#define CKM_SHA3_384_RSA_PKCS 0x61UL
#define CKM_SHA3_512_RSA_PKCS 0x62UL
#define CKM_SHA3_256_RSA_PKCS_PSS 0x63UL
#define CKM_SHA3_384_RSA_PKCS_PSS 0x64UL
#define CKM_SHA3_512_RSA_PKCS_PSS 0x65UL
#define CKM_SHA3_224_RSA_PKCS 0x66UL
#define CKM_SHA3_224_RSA_PKCS_PSS 0x67UL
#endif
#ifndef CKM_SHA3_256
#define CKM_SHA3_256 0x2B0UL
#define CKM_SHA3_224 0x2B5UL
#define CKM_SHA3_384 0x2C0UL
#define CKM_SHA3_512 0x2D0UL
#endif
#ifndef CKM_EC_EDWARDS_KEY_PAIR_GEN
#define CKM_EC_EDWARDS_KEY_PAIR_GEN 0x1055UL
#endif
#ifndef CKG_MGF1_SHA3_224
#define CKG_MGF1_SHA3_224 0x6UL
#define CKG_MGF1_SHA3_256 0x7UL
#define CKG_MGF1_SHA3_384 0x8UL
#define CKG_MGF1_SHA3_512 0x9UL
#endif
// p11-kit carries an old draft value (0x1C4); the standard's is 0x1B9.
#undef CKR_PUBLIC_KEY_INVALID
#define CKR_PUBLIC_KEY_INVALID 0x1B9UL
#ifndef CKF_EC_F_P
#define CKF_EC_F_P 0x100000UL
#endif
#ifndef CKF_EC_NAMEDCURVE
#define CKF_EC_NAMEDCURVE 0x800000UL
#endif
#ifndef CKF_EC_UNCOMPRESS
#define CKF_EC_UNCOMPRESS 0x1000000UL
#endif

namespace zorv::types {

// The module's vendor attributes.
inline constexpr CK_ATTRIBUTE_TYPE HANDLE_ID = 0x80000001UL;
inline constexpr CK_ATTRIBUTE_TYPE OBJECT_ID = 0x80000002UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_CERT_STATUS = 0x80000003UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_CERT_TYPE = 0x80000004UL;
inline constexpr CK_ATTRIBUTE_TYPE CKA_CERT_USER_NAME = 0x80000005UL;

// The statuses CKA_CERT_STATUS holds; expired objects are never found.
inline constexpr const char* kStatusActive = "ACTIVE";
inline constexpr const char* kStatusLocked = "LOCKED";
inline constexpr const char* kStatusExpired = "EXPIRED";

}  // namespace zorv::types
