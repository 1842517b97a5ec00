// The agent's algorithm names and what each one signs with: the hash, the
// mechanism, the DigestInfo prefix or the PSS parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zorv::ferrule {

enum class HashAlgorithm {
  sha1,
  sha256,
  sha384,
  sha512,
  rsaPssSha256,
  rsaPssSha384,
  rsaPssSha512,
  ecdsaSha1,
  ecdsaSha256,
  ecdsaSha384,
  ecdsaSha512,
};

// The names the agent accepts, in any letter case: "sha256", "sha-256" and
// the hash's object identifier (RSA PKCS #1 v1.5), "rsa-pss-sha256" and
// "rsassa-pss-sha256", "ecdsa-sha256" and "ecdsa-with-sha256", and so on.
// No trimming, no prefixes or suffixes.
std::optional<HashAlgorithm> hashAlgorithmFromOID(std::string_view name);

// The short name ("sha256", "rsa-pss-sha256", "ecdsa-sha1"), never an
// object identifier despite the name.
std::string_view oidString(HashAlgorithm algorithm);

// The mechanism codes the bridge names.
enum class CKM : std::uint64_t {
  rsaPkcs = 0x1,
  rsaPkcsPss = 0xD,
  sha256RsaPkcs = 0x40,
  sha384RsaPkcs = 0x41,
  sha512RsaPkcs = 0x42,
  sha256RsaPkcsPss = 0x43,
  sha384RsaPkcsPss = 0x44,
  sha512RsaPkcsPss = 0x45,
  ecdsa = 0x1041,
  sha256 = 0x250,
  sha384 = 0x260,
  sha512 = 0x270,
};

// Laid out as the standard's CK_RSA_PKCS_PSS_PARAMS.
struct CK_RSA_PKCS_PSS_PARAMS {
  std::uint64_t hashAlg = 0;
  std::uint64_t mgf = 0;
  std::uint64_t sLen = 0;
};
static_assert(sizeof(CK_RSA_PKCS_PSS_PARAMS) == 24);

// The DER DigestInfo prefix of RFC 8017 section 9.2 note 1 for the four
// PKCS #1 v1.5 names; empty for the others.
std::span<const std::uint8_t> digestInfoPrefix(HashAlgorithm algorithm);

bool isRSAPSS(HashAlgorithm algorithm);
bool isECDSA(HashAlgorithm algorithm);

// CKM_RSA_PKCS, CKM_RSA_PKCS_PSS or CKM_ECDSA.
CKM signingMechanism(HashAlgorithm algorithm);
// For the three PSS names: hash, MGF1 with that hash, salt of the digest's
// length.
std::optional<CK_RSA_PKCS_PSS_PARAMS> pssParams(HashAlgorithm algorithm);

}  // namespace zorv::ferrule
