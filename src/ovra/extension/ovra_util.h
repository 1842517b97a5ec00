// The algorithm tables of the assistant-backed token: the system's
// algorithm names, the sign and decrypt parameters the service takes for
// them, and the DigestInfo of a PKCS#1 digest.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ovra/misc.h"
#include "platform/ctk/types.h"

namespace QV::OvraUtil {

// The name of the first of the token's 36 algorithms the request is, or
// "unknown".
std::string algo2str(const zorv::platform::ctk::KeyAlgorithm& algorithm);
// (sigAlgo, format); two empty texts for a name without a row.
std::pair<std::string, std::string> signparam(const std::string& name);
// (paddingType, hashAlgo); two empty texts for a name without a row.
std::pair<std::string, std::string> decryptparam(const std::string& name);
bool isSupportedSignAlgo(const std::string& name);
bool isSignatureDigest(const std::string& name);

// The DER DigestInfo of a PKCS#1 v1.5 signature over `digest` for the hash
// of sigAlgo ("sha256WithRSAEncryption", ...); nullopt when the digest's
// length is not that hash's.
std::optional<ByteList> pkcs1DigestInfo(const std::string& sigAlgo, const ByteList& digest);

}  // namespace QV::OvraUtil
