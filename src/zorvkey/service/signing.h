// The values of the platform's signHash call for one mechanism, and the
// DER structures around them: RSASSA-PSS parameters, the DigestInfo a raw
// PKCS#1 v1.5 signature carries, and ECDSA signature formats.
#pragma once

#include <cstddef>
#include <string>

#include "common/encoding.h"
#include "common/result.h"
#include "zorvkey/types/mechanism.h"
#include "zorvkey/types/signature_algorithms.h"

namespace zorv::service {

struct HashSigningParams {
  Bytes hash;                  // the bytes sent to be signed
  std::string signAlgo;        // dotted OID or empty
  std::string hashAlgo;        // dotted OID or empty
  std::string signAlgoParams;  // base64 of DER RSASSA-PSS-params, or empty
};

// For NONEwithRSA the data is a DigestInfo: its digest is sent, named by
// its OID.
Result<HashSigningParams> buildHashSigningParams(const types::SignatureAlgorithm& alg,
                                                 const types::MechanismParameter& parameter, const Bytes& data);

// RSASSA-PSS-params: hashAlgorithm from the hash mechanism, MGF1 over the
// hash of the MGF code (1 to 4), saltLength, trailerField 1.
Result<std::string> buildPSSParamsBase64(CK_MECHANISM_TYPE hashAlg, CK_RSA_PKCS_MGF_TYPE mgf, CK_ULONG saltLength);

struct DigestInfo {
  Bytes digest;
  std::string oid;  // dotted
};

// Bytes after the DigestInfo are ignored.
Result<DigestInfo> parseDigestInfo(const Bytes& data);

// A platform's ECDSA signature as PKCS#11 hands it out: r and s, each
// byteSize bytes. A signature of exactly 2 * byteSize bytes is taken as
// that form already; anything else must be a DER ECDSA-Sig-Value.
Result<Bytes> ecdsaSignatureToRaw(const Bytes& signature, std::size_t byteSize);

// A mechanism parameter for the logs, with its type and field names.
std::string ParameterText(const types::MechanismParameter& parameter);

}  // namespace zorv::service
