/*
 * Translates the host's key algorithms into the names the assistant service takes, and wraps
 * finished digests for PKCS#1 v1.5 signatures. algo2str gives the name that serves as key to two
 * tables, one for signing and one for decryption, each built on first use and constant afterwards.
 * A name missing from a table yields a pair of empty strings, which callers read as unsupported.
 */
#include "ovra/extension/ovra_util.h"

#include <array>
#include <map>

namespace QV::OvraUtil {
namespace {

using zorv::platform::ctk::AlgorithmName;
using zorv::platform::ctk::SystemAlgorithm;
using A = SystemAlgorithm;

// The order the token tests a request's algorithm in.
constexpr std::array kTokenAlgorithms = {
    A::kRSASignatureDigestPKCS1v15SHA1,  A::kRSASignatureDigestPKCS1v15SHA224,  A::kRSASignatureDigestPKCS1v15SHA256,
    A::kRSASignatureDigestPKCS1v15SHA384, A::kRSASignatureDigestPKCS1v15SHA512, A::kRSASignatureMessagePKCS1v15SHA1,
    A::kRSASignatureMessagePKCS1v15SHA224, A::kRSASignatureMessagePKCS1v15SHA256,
    A::kRSASignatureMessagePKCS1v15SHA384, A::kRSASignatureMessagePKCS1v15SHA512, A::kRSASignatureDigestPSSSHA1,
    A::kRSASignatureDigestPSSSHA224,      A::kRSASignatureDigestPSSSHA256,      A::kRSASignatureDigestPSSSHA384,
    A::kRSASignatureDigestPSSSHA512,      A::kRSASignatureMessagePSSSHA1,       A::kRSASignatureMessagePSSSHA224,
    A::kRSASignatureMessagePSSSHA256,     A::kRSASignatureMessagePSSSHA384,     A::kRSASignatureMessagePSSSHA512,
    A::kECDSASignatureDigestX962SHA1,     A::kECDSASignatureDigestX962SHA224,   A::kECDSASignatureDigestX962SHA256,
    A::kECDSASignatureDigestX962SHA384,   A::kECDSASignatureDigestX962SHA512,   A::kECDSASignatureMessageX962SHA1,
    A::kECDSASignatureMessageX962SHA224,  A::kECDSASignatureMessageX962SHA256,  A::kECDSASignatureMessageX962SHA384,
    A::kECDSASignatureMessageX962SHA512,  A::kRSAEncryptionPKCS1,               A::kRSAEncryptionOAEPSHA1,
    A::kRSAEncryptionOAEPSHA224,          A::kRSAEncryptionOAEPSHA256,          A::kRSAEncryptionOAEPSHA384,
    A::kRSAEncryptionOAEPSHA512,
};
// Three signature schemes, two forms and five hashes make 30 entries, and the six encryption
// algorithms bring them to 36. Adding or dropping an algorithm means changing this number too.
static_assert(kTokenAlgorithms.size() == 36);

const std::map<std::string, std::pair<std::string, std::string>>& SignTable() {
  static const std::map<std::string, std::pair<std::string, std::string>> table = [] {
    std::map<std::string, std::pair<std::string, std::string>> t;
    // SHA224 has no row, so algo2str can name its signature algorithms but isSupportedSignAlgo
    // refuses them. Four hashes, two forms and three schemes give 24 entries.
    const std::pair<const char*, const char*> hashes[] = {
        {"SHA1", "1"}, {"SHA256", "256"}, {"SHA384", "384"}, {"SHA512", "512"}};
    const std::string p = "kSecKeyAlgorithm";
    for (auto [suffix, bits] : hashes) {
      std::string b = bits;
      // Both forms map to the same pair, so the pair alone does not say whether the data is hashed
      // already; callers ask isSignatureDigest for that.
      for (const char* form : {"Digest", "Message"}) {
        std::string f = form;
        t[p + "RSASignature" + f + "PKCS1v15" + suffix] = {"sha" + b + "WithRSAEncryption", "RSASSA-PKCS1-V1_5"};
        t[p + "RSASignature" + f + "PSS" + suffix] = {"sha" + b + "WithRSASSAPSS", "RSASSA-PSS"};
        // With SHA256 and Message the key is kSecKeyAlgorithmECDSASignatureMessageX962SHA256 and
        // the value is ecdsaWithSha256 with ECDSA.
        t[p + "ECDSASignature" + f + "X962" + suffix] = {"ecdsaWithSha" + b, "ECDSA"};
      }
    }
    return t;
  }();
  return table;
}

const std::map<std::string, std::pair<std::string, std::string>>& DecryptTable() {
  // PKCS#1 v1.5 encryption padding uses no hash, but its row still names one because DecryptData
  // rejects an empty hashAlgo.
  static const std::map<std::string, std::pair<std::string, std::string>> table = {
      {"kSecKeyAlgorithmRSAEncryptionPKCS1", {"RSAES-PKCS-v1_5", "SHA1"}},
      {"kSecKeyAlgorithmRSAEncryptionOAEPSHA1", {"RSAES-OAEP", "SHA1"}},
      {"kSecKeyAlgorithmRSAEncryptionOAEPSHA224", {"RSAES-OAEP", "SHA224"}},
      {"kSecKeyAlgorithmRSAEncryptionOAEPSHA256", {"RSAES-OAEP", "SHA256"}},
      {"kSecKeyAlgorithmRSAEncryptionOAEPSHA384", {"RSAES-OAEP", "SHA384"}},
      {"kSecKeyAlgorithmRSAEncryptionOAEPSHA512", {"RSAES-OAEP", "SHA512"}},
  };
  return table;
}

}  // namespace

std::string algo2str(const zorv::platform::ctk::KeyAlgorithm& algorithm) {
  for (SystemAlgorithm a : kTokenAlgorithms) {
    // The first match ends the search, so the array's order decides if an algorithm answers to
    // more than one entry.
    if (algorithm.IsAlgorithm(a)) return std::string(AlgorithmName(a));
  }
  // This text is a key of neither table, so every later lookup with it comes back empty.
  return "unknown";
}

std::pair<std::string, std::string> signparam(const std::string& name) {
  auto it = SignTable().find(name);
  return it == SignTable().end() ? std::pair<std::string, std::string>{} : it->second;
}

std::pair<std::string, std::string> decryptparam(const std::string& name) {
  auto it = DecryptTable().find(name);
  return it == DecryptTable().end() ? std::pair<std::string, std::string>{} : it->second;
}

bool isSupportedSignAlgo(const std::string& name) { return !signparam(name).first.empty(); }

// The substring occurs in the RSA and the ECDSA digest names alike; message names, encryption
// names and "unknown" give false.
bool isSignatureDigest(const std::string& name) { return name.find("SignatureDigest") != std::string::npos; }

std::optional<ByteList> pkcs1DigestInfo(const std::string& sigAlgo, const ByteList& digest) {
  // The DigestInfo prefixes of RFC 8017, section 9.2, note 1.
  struct Row {
    const char* sigAlgo;
    std::size_t length;
    ByteList prefix;
  };
  static const Row rows[] = {
      {"sha1WithRSAEncryption", 20,
       {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
      {"sha256WithRSAEncryption", 32,
       {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
        0x20}},
      {"sha384WithRSAEncryption", 48,
       {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
        0x30}},
      {"sha512WithRSAEncryption", 64,
       {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
        0x40}},
  };
  for (const Row& r : rows) {
    if (sigAlgo != r.sigAlgo) continue;
    // A digest of the wrong length is refused, not padded or cut. For sha256WithRSAEncryption, 32
    // bytes behind the 19-byte prefix give 51 bytes, while a 20-byte digest gives nullopt.
    if (digest.size() != r.length) return std::nullopt;
    return Misc::concat(r.prefix, digest);
  }
  // PSS and ECDSA names have no row and end here as well, so callers must ask only for PKCS#1 v1.5
  // signatures.
  return std::nullopt;
}

}  // namespace QV::OvraUtil
