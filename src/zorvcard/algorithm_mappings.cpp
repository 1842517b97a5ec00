/*
 * Translates system signature algorithms into the agent's names and lists the same algorithms by
 * signature family, all from constant tables. A name lookup walks the rows from the top and stops
 * at the first match, while the family lists let a caller ask about support one family at a time.
 * The rows and the family lists are separate tables, so an algorithm added to one has to be added
 * to the other. Nothing here changes at run time, so calls need no lock.
 */
#include "zorvcard/algorithm_mappings.h"

#include <array>

namespace zorv::zorvcard {
namespace {

using A = platform::ctk::SystemAlgorithm;

// The count is 8 PKCS#1, 6 PSS and 8 ECDSA rows. Raise it together with the rows: too many rows
// fail to compile, but too few leave empty rows at the end without an error. The "-message" names
// are for data not yet hashed, the others for a finished digest.
constexpr std::array<AlgorithmMapping, 22> kMappings{{
    {A::kRSASignatureDigestPKCS1v15SHA256, "sha256"},
    {A::kRSASignatureDigestPKCS1v15SHA384, "sha384"},
    {A::kRSASignatureDigestPKCS1v15SHA512, "sha512"},
    {A::kRSASignatureDigestPKCS1v15SHA1, "sha1"},
    {A::kRSASignatureMessagePKCS1v15SHA256, "sha256-message"},
    {A::kRSASignatureMessagePKCS1v15SHA384, "sha384-message"},
    {A::kRSASignatureMessagePKCS1v15SHA512, "sha512-message"},
    {A::kRSASignatureMessagePKCS1v15SHA1, "sha1-message"},
    {A::kRSASignatureDigestPSSSHA256, "rsa-pss-sha256"},
    {A::kRSASignatureDigestPSSSHA384, "rsa-pss-sha384"},
    {A::kRSASignatureDigestPSSSHA512, "rsa-pss-sha512"},
    {A::kRSASignatureMessagePSSSHA256, "rsa-pss-sha256-message"},
    {A::kRSASignatureMessagePSSSHA384, "rsa-pss-sha384-message"},
    {A::kRSASignatureMessagePSSSHA512, "rsa-pss-sha512-message"},
    {A::kECDSASignatureDigestX962SHA256, "ecdsa-sha256"},
    {A::kECDSASignatureDigestX962SHA384, "ecdsa-sha384"},
    {A::kECDSASignatureDigestX962SHA512, "ecdsa-sha512"},
    {A::kECDSASignatureDigestX962SHA1, "ecdsa-sha1"},
    {A::kECDSASignatureMessageX962SHA256, "ecdsa-sha256-message"},
    {A::kECDSASignatureMessageX962SHA384, "ecdsa-sha384-message"},
    {A::kECDSASignatureMessageX962SHA512, "ecdsa-sha512-message"},
    {A::kECDSASignatureMessageX962SHA1, "ecdsa-sha1-message"},
}};

// An algorithm listed in a family but absent from kMappings could be reported as supported and
// then find no name when it is time to sign.
constexpr std::array<A, 8> kPkcs1{
    A::kRSASignatureDigestPKCS1v15SHA256,  A::kRSASignatureDigestPKCS1v15SHA384,
    A::kRSASignatureDigestPKCS1v15SHA512,  A::kRSASignatureDigestPKCS1v15SHA1,
    A::kRSASignatureMessagePKCS1v15SHA256, A::kRSASignatureMessagePKCS1v15SHA384,
    A::kRSASignatureMessagePKCS1v15SHA512, A::kRSASignatureMessagePKCS1v15SHA1};
constexpr std::array<A, 6> kPss{A::kRSASignatureDigestPSSSHA256,  A::kRSASignatureDigestPSSSHA384,
                                A::kRSASignatureDigestPSSSHA512,  A::kRSASignatureMessagePSSSHA256,
                                A::kRSASignatureMessagePSSSHA384, A::kRSASignatureMessagePSSSHA512};
constexpr std::array<A, 8> kEcdsa{
    A::kECDSASignatureDigestX962SHA256,  A::kECDSASignatureDigestX962SHA384,  A::kECDSASignatureDigestX962SHA512,
    A::kECDSASignatureDigestX962SHA1,    A::kECDSASignatureMessageX962SHA256, A::kECDSASignatureMessageX962SHA384,
    A::kECDSASignatureMessageX962SHA512, A::kECDSASignatureMessageX962SHA1};

}  // namespace

std::span<const AlgorithmMapping> algorithmMappings() { return kMappings; }

// Takes up to 22 comparisons. A request for ECDSA over a SHA-256 digest passes the 14 RSA rows and
// matches the 15th, giving "ecdsa-sha256". The view points at a string literal and stays valid;
// nullopt means that no row matches, which mapAlgorithm turns into an exception.
std::optional<std::string_view> agentAlgorithmName(const platform::ctk::KeyAlgorithm& algorithm) {
  for (const auto& row : kMappings) {
    if (algorithm.IsAlgorithm(row.algorithm)) return row.agentName;
  }
  return std::nullopt;
}

// The spans refer to static tables and may be kept. A value outside the enumerators gives an empty
// span.
std::span<const platform::ctk::SystemAlgorithm> familyAlgorithms(SignatureFamily family) {
  switch (family) {
    case SignatureFamily::rsaPkcs1:
      return kPkcs1;
    case SignatureFamily::rsaPss:
      return kPss;
    case SignatureFamily::ecdsa:
      return kEcdsa;
  }
  return {};
}

}  // namespace zorv::zorvcard
