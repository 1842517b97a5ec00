/*
 * Resolves an algorithm name to an enumerator through one table, and from the enumerator derives
 * what a signing call needs. The mechanisms chosen do not hash, so the caller supplies a finished
 * digest, with the DigestInfo prefix in front for PKCS #1 v1.5 or with the PSS parameters for PSS.
 * The functions share only constant data, so calls may come in any order.
 */
#include "ferrule/hash_algorithm_mapping.h"

#include <string>

#include "common/text.h"

namespace zorv::ferrule {
namespace {

// Unused slots in names are empty and must be skipped when matching.
struct Row {
  HashAlgorithm algorithm;
  std::string_view short_name;
  std::string_view names[3];
};

// Each short_name is also the first accepted name, so the result of oidString can be passed back
// to hashAlgorithmFromOID. Accepted names must be in lower case, because the input is lowered
// before it is compared.
constexpr Row kRows[] = {
    {HashAlgorithm::sha1, "sha1", {"sha1", "sha-1", "1.3.14.3.2.26"}},
    {HashAlgorithm::sha256, "sha256", {"sha256", "sha-256", "2.16.840.1.101.3.4.2.1"}},
    {HashAlgorithm::sha384, "sha384", {"sha384", "sha-384", "2.16.840.1.101.3.4.2.2"}},
    {HashAlgorithm::sha512, "sha512", {"sha512", "sha-512", "2.16.840.1.101.3.4.2.3"}},
    {HashAlgorithm::rsaPssSha256, "rsa-pss-sha256", {"rsa-pss-sha256", "rsassa-pss-sha256", {}}},
    {HashAlgorithm::rsaPssSha384, "rsa-pss-sha384", {"rsa-pss-sha384", "rsassa-pss-sha384", {}}},
    {HashAlgorithm::rsaPssSha512, "rsa-pss-sha512", {"rsa-pss-sha512", "rsassa-pss-sha512", {}}},
    {HashAlgorithm::ecdsaSha1, "ecdsa-sha1", {"ecdsa-sha1", {}, {}}},
    {HashAlgorithm::ecdsaSha256, "ecdsa-sha256", {"ecdsa-sha256", "ecdsa-with-sha256", {}}},
    {HashAlgorithm::ecdsaSha384, "ecdsa-sha384", {"ecdsa-sha384", "ecdsa-with-sha384", {}}},
    {HashAlgorithm::ecdsaSha512, "ecdsa-sha512", {"ecdsa-sha512", "ecdsa-with-sha512", {}}},
};

constexpr std::uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::uint8_t kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// The mask generation codes are numbered apart from the hash mechanisms: SHA-256 is 0x2 here but
// 0x250 as CKM::sha256, so the two are not interchangeable.
constexpr std::uint64_t kMgf1Sha256 = 0x2;
constexpr std::uint64_t kMgf1Sha384 = 0x3;
constexpr std::uint64_t kMgf1Sha512 = 0x4;

}  // namespace

std::optional<HashAlgorithm> hashAlgorithmFromOID(std::string_view name) {
  // Lowering ASCII letters decides exactly as full Unicode lowering would:
  // no other character lowers to text made only of these names' characters.
  const std::string lowered = ToLowerAscii(name);
  for (const auto& row : kRows) {
    for (std::string_view accepted : row.names) {
      // Without the empty test, an empty name would match the first unused slot and come back as
      // rsaPssSha256.
      if (!accepted.empty() && lowered == accepted) return row.algorithm;
    }
  }
  return std::nullopt;
}

std::string_view oidString(HashAlgorithm algorithm) {
  for (const auto& row : kRows) {
    if (row.algorithm == algorithm) return row.short_name;
  }
  return "";
}

// The digest goes directly after these bytes and must be of the same hash. The span points at
// static data, so it stays valid after the call. An empty result for PSS and ECDSA means no prefix
// applies, not an error.
std::span<const std::uint8_t> digestInfoPrefix(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::sha1:
      return kSha1Prefix;
    case HashAlgorithm::sha256:
      return kSha256Prefix;
    case HashAlgorithm::sha384:
      return kSha384Prefix;
    case HashAlgorithm::sha512:
      return kSha512Prefix;
    default:
      return {};
  }
}

// This list must name the same algorithms as the cases in pssParams; otherwise signingMechanism
// would choose PSS for a name that has no parameters.
bool isRSAPSS(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::rsaPssSha256 || algorithm == HashAlgorithm::rsaPssSha384 ||
         algorithm == HashAlgorithm::rsaPssSha512;
}

bool isECDSA(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::ecdsaSha1 || algorithm == HashAlgorithm::ecdsaSha256 ||
         algorithm == HashAlgorithm::ecdsaSha384 || algorithm == HashAlgorithm::ecdsaSha512;
}

CKM signingMechanism(HashAlgorithm algorithm) {
  if (isRSAPSS(algorithm)) return CKM::rsaPkcsPss;
  if (isECDSA(algorithm)) return CKM::ecdsa;
  // Whatever is neither PSS nor ECDSA ends up here, so a new enumerator of either kind must be
  // added to its predicate or it would be signed as PKCS #1 v1.5.
  return CKM::rsaPkcs;
}

// The hash, the mask function and the salt length must change together: SHA-384 pairs kMgf1Sha384
// with a salt of 48 bytes, its digest length. Nothing is returned for names whose mechanism takes
// no PSS parameters.
std::optional<CK_RSA_PKCS_PSS_PARAMS> pssParams(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::rsaPssSha256:
      return CK_RSA_PKCS_PSS_PARAMS{static_cast<std::uint64_t>(CKM::sha256), kMgf1Sha256, 32};
    case HashAlgorithm::rsaPssSha384:
      return CK_RSA_PKCS_PSS_PARAMS{static_cast<std::uint64_t>(CKM::sha384), kMgf1Sha384, 48};
    case HashAlgorithm::rsaPssSha512:
      return CK_RSA_PKCS_PSS_PARAMS{static_cast<std::uint64_t>(CKM::sha512), kMgf1Sha512, 64};
    default:
      return std::nullopt;
  }
}

}  // namespace zorv::ferrule
