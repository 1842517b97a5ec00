// What the files of one mechanism family share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/encoding.h"
#include "common/ossl.h"
#include "common/result.h"
#include "zorvkey/types/hash.h"
#include "zorvkey/types/mechanism.h"
#include "zorvkey/types/p11_error.h"
#include "zorvkey/types/public_key.h"
#include "zorvkey/types/signature_algorithms.h"

namespace zorv::verify {

using ByteView = std::span<const std::uint8_t>;

using types::CurveNotSupportedErr;
using types::DataLenRangeErr;
using types::FunctionFailedErr;
using types::InvalidKeyHandleErr;
using types::InvalidMechanismErr;
using types::KeyFunctionNotPermittedErr;
using types::KeySizeRangeErr;
using types::KeyTypeInconsistentErr;
using types::MechanismParameterInvalidErr;
using types::PublicKeyInvalidErr;
using types::SignatureInvalidErr;
using types::SignatureLenRangeErr;

// True for the raw CKM_RSA_PKCS_PSS as well as for the hashing variants. Parameter normalization
// and the RSA dispatch both branch on it, so a PSS mechanism absent from its switch would be
// treated as one that takes no parameter.
bool isPSSMechanism(CK_MECHANISM_TYPE m);
// In bytes; 0 for kNone.
std::size_t HashSize(types::HashId id);
// The name under which EVP_MD_fetch finds the digest; nullptr for kNone.
const char* OsslDigestName(types::HashId id);
// The input must be big-endian without leading zeros: 00 01 would count as 8 bits instead of 1.
std::size_t BitLength(const Bytes& minimal);

// The PSS hash, after checking that the parameter asks for the
// signature's own hash throughout.
Result<const types::HashAlgorithm*> pssVerifyParameters(CK_MECHANISM_TYPE mechanism,
                                                        const types::MechanismParameter& parameter,
                                                        const types::SignatureAlgorithm& row);

// A public-only key that the caller owns, built afresh for each verification.
Result<ossl::PKey> OsslRsaKey(const types::RSAVerifyKey& key);

// One family each.
Status verifyRSA(const types::CkMechanism& mech, const types::RSAVerifyKey& key, const Bytes& m, ByteView signature);
// Here m is the finished hash. verifyRSA has already compared the signature length with the
// modulus.
Status verifyRSAPSS(const types::CkMechanism& mech, const types::RSAVerifyKey& key, const Bytes& m,
                    ByteView signature);
// No mechanism is passed, so any hashing it asks for must be done before m arrives.
Status verifyECDSA(const types::ECVerifyKey& key, const Bytes& m, ByteView signature);
Status verifyEd25519(const types::MechanismParameter& parameter, const types::Ed25519VerifyKey& key, const Bytes& m,
                     ByteView signature);

}  // namespace zorv::verify
