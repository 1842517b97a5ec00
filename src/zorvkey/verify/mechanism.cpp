// The mechanisms that verify, their parameters, and the hash that
// collects the data.
#include "zorvkey/verify/internal.h"
#include "zorvkey/verify/verify.h"

namespace zorv::verify {

namespace {

// The largest value a signed 64-bit integer holds, used as the ceiling for a PSS salt length.
constexpr std::uint64_t kMaxInt63 = (std::uint64_t{1} << 63) - 1;

// Three rules apply: PSS mechanisms must bring PSSParams, CKM_EDDSA may bring EddsaParams or
// nothing, and every other mechanism must bring neither a parameter nor a parameter length.
Result<types::MechanismParameter> normalizeVerifyMechanism(CK_MECHANISM_TYPE mechanism,
                                                           const types::MechanismParameter& parameter,
                                                           CK_ULONG parameterLength) {
  if (isPSSMechanism(mechanism)) {
    if (!std::holds_alternative<types::PSSParams>(parameter)) return MechanismParameterInvalidErr;
    return parameter;
  }
  if (mechanism == CKM_EDDSA) {
    // An absent parameter becomes default EddsaParams, so later code finds the same type for every
    // accepted CKM_EDDSA.
    if (std::holds_alternative<std::monostate>(parameter)) return types::MechanismParameter(types::EddsaParams{});
    const auto* ed = std::get_if<types::EddsaParams>(&parameter);
    // Ed25519 encodes the context length in one byte, so 255 bytes pass and 256 do not.
    if (ed == nullptr || ed->ContextData.size() >= 256) return MechanismParameterInvalidErr;
    return types::MechanismParameter(types::EddsaParams{ed->PhFlag, Bytes(ed->ContextData)});
  }
  // A non-zero length without a parameter is refused as well, since the two contradict each other.
  if (!std::holds_alternative<std::monostate>(parameter) || parameterLength != 0) {
    return MechanismParameterInvalidErr;
  }
  return parameter;
}

}  // namespace

bool isPSSMechanism(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
      return true;
    default:
      return false;
  }
}

std::size_t HashSize(types::HashId id) {
  switch (id) {
    case types::HashId::kSHA1: return 20;
    case types::HashId::kSHA224:
    case types::HashId::kSHA3_224: return 28;
    case types::HashId::kSHA256:
    case types::HashId::kSHA3_256: return 32;
    case types::HashId::kSHA384:
    case types::HashId::kSHA3_384: return 48;
    case types::HashId::kSHA512:
    case types::HashId::kSHA3_512: return 64;
    // Listed without a default label, so that a compiler can warn when a new HashId has no size.
    case types::HashId::kNone: break;
  }
  return 0;
}

const char* OsslDigestName(types::HashId id) {
  switch (id) {
    case types::HashId::kSHA1: return "SHA1";
    case types::HashId::kSHA224: return "SHA2-224";
    case types::HashId::kSHA256: return "SHA2-256";
    case types::HashId::kSHA384: return "SHA2-384";
    case types::HashId::kSHA512: return "SHA2-512";
    case types::HashId::kSHA3_224: return "SHA3-224";
    case types::HashId::kSHA3_256: return "SHA3-256";
    case types::HashId::kSHA3_384: return "SHA3-384";
    case types::HashId::kSHA3_512: return "SHA3-512";
    case types::HashId::kNone: break;
  }
  return nullptr;
}

// Counts the full bytes after the first, then the bits of the first byte. For 01 00 01 that is 16
// plus 1, so 17.
std::size_t BitLength(const Bytes& minimal) {
  if (minimal.empty()) return 0;
  std::size_t bits = 8 * (minimal.size() - 1);
  for (std::uint8_t top = minimal[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

// The raw mechanism takes its hash from the parameter, while a hashing mechanism has it fixed by
// the row and the parameter must name the same one. In the second case the returned pointer refers
// into row, so row has to outlive it.
Result<const types::HashAlgorithm*> pssVerifyParameters(CK_MECHANISM_TYPE mechanism,
                                                        const types::MechanismParameter& parameter,
                                                        const types::SignatureAlgorithm& row) {
  const auto* pss = std::get_if<types::PSSParams>(&parameter);
  if (pss == nullptr) return MechanismParameterInvalidErr;
  const types::HashAlgorithm* hash = nullptr;
  if (mechanism == CKM_RSA_PKCS_PSS) {
    hash = types::HashAlgFromPKCS11Mechanism(pss->HashAlg);
    if (hash == nullptr) return MechanismParameterInvalidErr;
  } else {
    hash = &row.HashAlgorithm;
    if (pss->HashAlg != hash->Mechanism) return MechanismParameterInvalidErr;
  }
  const types::HashAlgorithm* mgf = types::HashAlgFromPKCS11MGFParameter(pss->MGF);
  // The mask generation must use the message hash: SHA-256 with MGF1 over SHA-1 is refused.
  // verifyRSAPSS relies on this when it sets one digest for both.
  if (mgf == nullptr || mgf->Hash != hash->Hash) return MechanismParameterInvalidErr;
  // Only a coarse limit, because no key is known yet; verifyRSAPSS later bounds the salt by the
  // modulus size.
  if (pss->SaltLength > kMaxInt63) return MechanismParameterInvalidErr;
  return hash;
}

// Support and the verify flag are tested first, so an unsupported mechanism gives
// InvalidMechanismErr whatever its parameter. Normalization comes before the row lookup because
// the lookup is given the normalized parameter.
Result<Mechanism> CheckMechanism(CK_MECHANISM_TYPE type, const types::MechanismParameter& parameter,
                                 CK_ULONG parameter_length) {
  const auto& mechanisms = types::Mechanisms();
  auto mit = mechanisms.find(type);
  if (mit == mechanisms.end() || (mit->second.Info.Flags & CKF_VERIFY) == 0) return InvalidMechanismErr;
  auto normalized = normalizeVerifyMechanism(type, parameter, parameter_length);
  if (!normalized.ok()) return normalized.error();
  const types::SignatureAlgorithm* row = types::SigAlgFromPKCS11Mechanism(type, *normalized, parameter_length);
  if (row == nullptr) return InvalidMechanismErr;
  if (isPSSMechanism(type)) {
    // Only the error matters here. The hash is dropped, and verifyRSAPSS makes the same call again
    // when it needs it.
    if (auto h = pssVerifyParameters(type, *normalized, *row); !h.ok()) return h.error();
  }
  // The parameter is moved last, after the lookup and the PSS check have read it.
  return Mechanism{types::CkMechanism{type, std::move(normalized).value(), parameter_length}, row};
}

// The choice must fit what VerifySignature later expects in m. With a raw mechanism the caller's
// bytes pass through unchanged; with a hashing one m becomes the digest, whose length the RSA
// functions compare with HashSize.
Result<std::unique_ptr<types::Hash>> NewHash(const Mechanism& m) {
  const CK_MECHANISM_TYPE mechanism = m.CkMechanism.Mechanism;
  const types::MechanismParameter& parameter = m.CkMechanism.Parameter;
  const types::SignatureAlgorithm& row = *m.Row;
  std::unique_ptr<types::Hash> h;
  if (mechanism == CKM_EDDSA) {
    const auto* ed = std::get_if<types::EddsaParams>(&parameter);
    // The prehashed variant signs the SHA-512 digest of the data, while pure EdDSA needs the
    // message itself at verification.
    h = ed != nullptr && ed->PhFlag ? types::SHA512().New() : types::NoopHash();
  } else if (mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_PKCS_PSS || mechanism == CKM_ECDSA) {
    h = types::NoopHash();
  } else {
    // A row without a hash is acceptable only for the raw mechanisms handled above; here there
    // would be nothing to hash with.
    if (row.HashAlgorithm.Name == "NONE") return InvalidMechanismErr;
    h = row.HashAlgorithm.New();
  }
  if (h == nullptr) return FunctionFailedErr;
  return h;
}

}  // namespace zorv::verify
