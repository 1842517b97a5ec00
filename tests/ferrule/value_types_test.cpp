// PKCS#11 value types, algorithm names, the token-configuration record and
// the digest helpers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "common/encoding.h"
#include "ferrule/data_hash_extension.h"
#include "ferrule/ecdsa_signature.h"
#include "ferrule/extension_configuration.h"
#include "ferrule/hash_algorithm_mapping.h"
#include "ferrule/pkcs11_bridge.h"
#include "ferrule/pkcs11_types.h"

namespace zorv::ferrule {
namespace {

// The make functions turn a raw number into an enumerator, and a number without a case gives
// nullopt, so unknown codes must be handled as raw values. The two session flags are 2 and 4,
// which combine to 6.
TEST(PKCS11Types, RawValues) {
  EXPECT_EQ(makeCKR(0xB0), CKR::sessionClosed);
  EXPECT_EQ(makeCKR(0xA3), CKR::pinExpired);
  EXPECT_EQ(makeCKR(0x11), std::nullopt);  // CKR_ATTRIBUTE_SENSITIVE has no case
  EXPECT_EQ(makeCKO(3), CKO::privateKey);
  EXPECT_EQ(makeCKO(5), std::nullopt);
  EXPECT_EQ(makeCKA(0x102), CKA::id);
  EXPECT_EQ(makeCKA(0x104), std::nullopt);
  EXPECT_EQ(description(CKR::bufferTooSmall), "CKR_BUFFER_TOO_SMALL: Buffer too small");
  EXPECT_EQ(description(CKR::userNotLoggedIn), "CKR_USER_NOT_LOGGED_IN: User not logged in");
  EXPECT_EQ(caseName(CKA::objectClass), "objectClass");
  EXPECT_EQ(CKF::rwSession | CKF::serialSession, 6u);
}

TEST(PKCS11Types, LayoutAndLabel) {
  // These structs are shared with a C library, so their layout must match its own. With 8-byte
  // longs and pointers an attribute is 24 bytes, and three make 72.
  EXPECT_EQ(sizeof(CK_ATTRIBUTE[3]), 72u);
  // Four text fields take 96 bytes, eleven longs 88, two versions 4 and the time 16: 204 in all.
  // The struct's own size is rounded up for alignment, so the end of the last field is measured
  // instead.
  EXPECT_EQ(offsetof(CK_TOKEN_INFO, utcTime) + sizeof(CK_TOKEN_INFO::utcTime), 204u);

  CK_TOKEN_INFO info;
  const auto* raw = reinterpret_cast<const unsigned char*>(&info);
  // A fresh struct must have zeroed fields. The loop stops at the end of the fields because
  // padding after them has no dependable value.
  for (std::size_t i = 0; i < kTokenInfoFieldBytes; ++i) ASSERT_EQ(raw[i], 0) << i;

  // PKCS#11 labels are padded with blanks to their full width and have no terminating zero, so the
  // helper fills the array first and copies at most its size.
  auto setLabel = [&](const std::string& text) {
    std::memset(info.label, ' ', sizeof info.label);
    std::memcpy(info.label, text.data(), std::min(text.size(), sizeof info.label));
  };
  setLabel("");
  EXPECT_EQ(info.labelString(), "");
  setLabel("Brightseal Vuroriz Signer");
  EXPECT_EQ(info.labelString(), "Brightseal Vuroriz Signer");
  // The length, 11, is given because the text holds a zero byte that would otherwise end it. The
  // label is cut at that zero and the tab in front is trimmed, leaving "name".
  setLabel(std::string("\tname\0after", 11));
  EXPECT_EQ(info.labelString(), "name");
  // These bytes are not valid UTF-8, and the label comes back empty rather than broken.
  setLabel("\xff\xfe");
  EXPECT_EQ(info.labelString(), "");
}

// Codes are printed in lower-case hex, so 0x1B1 reads 0x1b1. An operation failure adds the code's
// name, or "Unknown error" for a code without one, while an initialization failure shows the
// number alone.
TEST(PKCS11Error, Texts) {
  EXPECT_EQ(PKCS11Error::operationFailed("C_Sign", 0x150).description(),
            "PKCS#11 C_Sign failed with code: 0x150 (Unknown error)");
  EXPECT_EQ(PKCS11Error::operationFailed("findPrivateKey", 0x60).description(),
            "PKCS#11 findPrivateKey failed with code: 0x60 (CKR_KEY_HANDLE_INVALID)");
  // 0x101 is the code for a user who is not logged in and gets advice of its own; 0x6 gets the
  // general hint.
  EXPECT_EQ(PKCS11Error::operationFailed("C_Sign", 0x101).recoverySuggestion(),
            "You need to authenticate with Velkor. The app will prompt for login automatically.");
  EXPECT_EQ(PKCS11Error::operationFailed("C_Sign", 0x6).recoverySuggestion(), "Check the ZORV logs for more details.");
  EXPECT_EQ(std::string(PKCS11Error::initializationFailed(0x1B1).what()),
            "PKCS#11 initialization failed with code: 0x1b1");
  EXPECT_EQ(PKCS11Error::libraryNotLoaded("Library not loaded").description(),
            "PKCS#11 library not loaded: Library not loaded");
  EXPECT_EQ(PKCS11Error::functionNotFound("C_Sign").description(), "PKCS#11 function not found: C_Sign");
  EXPECT_EQ(PKCS11Error::attributeNotFound(CKA::id).description(), "PKCS#11 attribute not found: id");
  EXPECT_EQ(PKCS11Error::alreadyInitialized().description(), "PKCS#11 library already initialized");
  EXPECT_EQ(PKCS11Error::alreadyInitialized().recoverySuggestion(), std::nullopt);
  EXPECT_EQ(PKCS11Error::notInitialized().description(), "PKCS#11 library not initialized");
  EXPECT_EQ(PKCS11Error::invalidSlot().description(), "Invalid PKCS#11 slot");
  // The suggested path is built from HOME, so it is pinned to make the expected text exact.
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(PKCS11Error::libraryNotLoaded("x").recoverySuggestion(),
            "Ensure ZORV_P11_BASE_PATH is set correctly in /home/u/.scrivane/config/zorvkey.json");
}

TEST(PKCS11Bridge, MechanismNames) {
  EXPECT_EQ(PKCS11Bridge::mechanismName(0x1087), "CKM_AES_GCM");
  EXPECT_EQ(PKCS11Bridge::mechanismName(0x1040), "CKM_EC_KEY_PAIR_GEN");
  EXPECT_EQ(PKCS11Bridge::mechanismName(0xD), "CKM_RSA_PKCS_PSS");
  EXPECT_EQ(PKCS11Bridge::mechanismName(0x1046), "CKM_ECDSA_SHA512");
  // An unknown mechanism keeps its number, in upper-case hex, unlike the codes in the error texts.
  EXPECT_EQ(PKCS11Bridge::mechanismName(0xABC), "Unknown (0xABC)");
}

// Letter case does not matter, but the rest must match in full: blanks are not trimmed and longer
// names are not cut. Dotted identifiers work for the supported hashes, and the one for SHA-224 is
// refused like its name. The "with" spelling is accepted for SHA-384 but not for SHA-1.
TEST(HashAlgorithm, AcceptsAndRefuses) {
  const std::pair<const char*, std::optional<HashAlgorithm>> cases[] = {
      {"sha1", HashAlgorithm::sha1},
      {"SHA-256", HashAlgorithm::sha256},
      {"sha-256", HashAlgorithm::sha256},
      {"2.16.840.1.101.3.4.2.2", HashAlgorithm::sha384},
      {"1.3.14.3.2.26", HashAlgorithm::sha1},
      {"Sha512", HashAlgorithm::sha512},
      {"RSASSA-PSS-SHA512", HashAlgorithm::rsaPssSha512},
      {"rsa-pss-sha256", HashAlgorithm::rsaPssSha256},
      {"ecdsa-sha1", HashAlgorithm::ecdsaSha1},
      {"ECDSA-WITH-SHA384", HashAlgorithm::ecdsaSha384},
      {"sha224", std::nullopt},
      {"sha-224", std::nullopt},
      {"2.16.840.1.101.3.4.2.4", std::nullopt},
      {"rsa-pss-sha1", std::nullopt},
      {"ecdsa-with-sha1", std::nullopt},
      {" sha256", std::nullopt},
      {"sha256 ", std::nullopt},
      {"sha256-message", std::nullopt},
      {"", std::nullopt},
      {"\xE2\x84\xAA", std::nullopt},  // the Kelvin sign lowers to "k"
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(hashAlgorithmFromOID(name), want) << name;
  // Despite its name, oidString returns the agent's name for the algorithm, not a dotted
  // identifier.
  EXPECT_EQ(oidString(HashAlgorithm::sha1), "sha1");
  EXPECT_EQ(oidString(HashAlgorithm::rsaPssSha384), "rsa-pss-sha384");
  EXPECT_EQ(oidString(HashAlgorithm::ecdsaSha512), "ecdsa-sha512");
}

TEST(HashAlgorithm, DigestInfoPrefixesMakeDerDigestInfos) {
  const std::pair<HashAlgorithm, const char*> cases[] = {
      {HashAlgorithm::sha1, "SHA1"}, {HashAlgorithm::sha256, "SHA256"},
      {HashAlgorithm::sha384, "SHA384"}, {HashAlgorithm::sha512, "SHA512"}};
  for (const auto& [algorithm, name] : cases) {
    auto prefix = digestInfoPrefix(algorithm);
    // The identifier of SHA-1 is four bytes shorter than those of the SHA-2 hashes, hence 15
    // against 19.
    EXPECT_EQ(prefix.size(), algorithm == HashAlgorithm::sha1 ? 15u : 19u);
    const EVP_MD* md = EVP_get_digestbyname(name);
    ASSERT_NE(md, nullptr);
    std::size_t n = static_cast<std::size_t>(EVP_MD_get_size(md));
    // The DER of the whole DigestInfo says its own length.
    EXPECT_EQ(prefix[1] + 2u, prefix.size() + n);
    // The prefix ends with the length byte of the OCTET STRING that the digest fills. For SHA-256
    // the whole is 19 + 32 = 51 bytes, so the second byte is 49 and this last one 32.
    EXPECT_EQ(prefix.back(), n);
  }
  // PSS has its own padding and wraps no DigestInfo, so the prefix is empty. Its parameters name
  // the hash, the mask function and the salt length, which equals the digest's 48 bytes. Other
  // algorithms have no parameters.
  EXPECT_TRUE(digestInfoPrefix(HashAlgorithm::rsaPssSha256).empty());
  EXPECT_EQ(pssParams(HashAlgorithm::rsaPssSha384)->hashAlg, 0x260u);
  EXPECT_EQ(pssParams(HashAlgorithm::rsaPssSha384)->mgf, 0x3u);
  EXPECT_EQ(pssParams(HashAlgorithm::rsaPssSha384)->sLen, 48u);
  EXPECT_EQ(pssParams(HashAlgorithm::sha256), std::nullopt);
}

TEST(EcdsaSignature, RawBecomesDerAndDerStays) {
  // r = 0x01 0x02 (no sign issue), s = 0x80 0x00 (needs a leading zero).
  const Bytes raw = {0x00, 0x01, 0x80, 0x00};
  auto der = ecdsaSignatureAsDer(raw);
  ASSERT_TRUE(der);
  // The halves are 0001 and 8000. The first loses its leading zero and becomes 020101; the second
  // would read as negative, so a zero goes in front and it becomes 0203008000. Together they are 8
  // bytes, the length after 30.
  EXPECT_EQ(HexLower(*der), "3008" "020101" "0203008000");
  auto again = ecdsaSignatureAsDer(*der);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *der);
  // Three bytes cannot be split into equal halves, and empty input has no r and s at all.
  EXPECT_FALSE(ecdsaSignatureAsDer(Bytes{0x01, 0x02, 0x03}));
  EXPECT_FALSE(ecdsaSignatureAsDer(Bytes{}));
}

// Only an ECDSA-Sig-Value written exactly as DER writes it passes as it
// is; any other answer of even length is taken as r and s.
TEST(EcdsaSignature, StrictDerOrRawOrNothing) {
  // Zero still needs one byte, so four zero bytes become two INTEGERs of value 0. In the fourth
  // row the halves are 30060201 and 80020101; the second gains a leading zero, which makes 6 + 7 =
  // 13 bytes, or 0d. The last two inputs are 9 bytes long, so they cannot be taken as raw halves
  // either.
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"00000000", "3006020100020100"},
      {"3006020101020101", "3006020101020101"},
      // A negative r is no ECDSA-Sig-Value.
      {"3006020180020101", "300d02043006020102050080020101"},
      {"3000", "3006020130020100"},
      // Padded INTEGER, trailing byte: neither DER nor two halves.
      {"300702020001020101", nullptr},
      {"300602010102010100", nullptr},
  };
  for (const auto& c : cases) {
    auto in = HexDecode(c.in);
    ASSERT_TRUE(in) << c.in;
    auto out = ecdsaSignatureAsDer(*in);
    if (c.out == nullptr) {
      EXPECT_FALSE(out) << c.in;
    } else {
      ASSERT_TRUE(out) << c.in;
      EXPECT_EQ(HexLower(*out), c.out) << c.in;
    }
  }
}

TEST(ExtensionConfiguration, RoundTripAndExactForm) {
  const SystemTime made = Now();
  ExtensionConfiguration record("/opt/zorv/lib/zorvkey.so", "com.velkor.zorv.zorvagent.token", "1.2");
  auto data = record.asData();
  auto text = ToString(data);
  // The record is written without blanks and with each slash as "\/", and the exact form is
  // checked because parsing alone would not show a difference.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.find("\"dylibPath\":\"\\/opt\\/zorv\\/lib\\/zorvkey.so\""), std::string::npos) << text;
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed["createdAt"], iso8601String(record.createdAt));

  auto back = ExtensionConfiguration::from(data);
  EXPECT_EQ(back.dylibPath, record.dylibPath);
  EXPECT_EQ(back.tokenID, record.tokenID);
  EXPECT_EQ(back.appVersion, record.appVersion);
  // The text form carries whole seconds only, so the fraction is dropped and the time read back
  // equals the one in the record.
  EXPECT_EQ(back.createdAt, std::chrono::floor<std::chrono::seconds>(made));

  ExtensionConfiguration fixed("p", "t", "v", SystemTime(std::chrono::seconds(1741076102)));
  EXPECT_EQ(iso8601String(fixed.createdAt), "2025-03-04T08:15:02Z");
}

TEST(ExtensionConfiguration, Decoding) {
  const std::string good = R"({"dylibPath":"\/a\/b","tokenID":"t","appVersion":"1.0","createdAt":"2025-03-04T08:15:02Z"})";
  auto record = ExtensionConfiguration::from(ToBytes(good));
  EXPECT_EQ(record.dylibPath, "/a/b");
  EXPECT_EQ(record.createdAt, SystemTime(std::chrono::seconds(1741076102)));

  // One fault per document: a missing field, a fraction of a second, a version that is no string,
  // a day that does not exist, a numeric date, a year out of range, an array, and text that is no
  // JSON. Which exception is thrown is left open.
  const char* bad[] = {
      R"({"dylibPath":"/a","tokenID":"t","createdAt":"2025-03-04T08:15:02Z"})",
      R"({"dylibPath":"/a","tokenID":"t","appVersion":"1.0","createdAt":"2025-03-04T08:15:02.123Z"})",
      R"({"dylibPath":"/a","tokenID":"t","appVersion":1,"createdAt":"2025-03-04T08:15:02Z"})",
      R"({"dylibPath":"/a","tokenID":"t","appVersion":"1.0","createdAt":"2025-02-30T08:15:02Z"})",
      R"({"dylibPath":"/a","tokenID":"t","appVersion":"1.0","createdAt":1741076102})",
      R"({"dylibPath":"/a","tokenID":"t","appVersion":"1.0","createdAt":"1012-03-04T08:15:02Z"})",  // beyond the clock
      R"(["not an object"])",
      R"(not json)",
  };
  for (const char* doc : bad) EXPECT_ANY_THROW(ExtensionConfiguration::from(ToBytes(doc))) << doc;

  // Unknown keys are ignored, so a record with more fields still loads. The offset is taken off:
  // 09:15:02 at +01:00 is 08:15:02 UTC, the same instant as above.
  const std::string extra =
      R"({"dylibPath":"/a","tokenID":"t","appVersion":"1.0","createdAt":"2025-03-04T09:15:02+01:00","more":true})";
  EXPECT_EQ(ExtensionConfiguration::from(ToBytes(extra)).createdAt, SystemTime(std::chrono::seconds(1741076102)));
}

// Published values pin SHA-256 of no bytes and SHA-1 of "abc". The other hashes are checked by
// size and by the hex form matching the raw digest, two lower-case characters to a byte, so 64
// bytes give 128.
TEST(DataHash, DigestsAndHex) {
  const Bytes empty;
  EXPECT_EQ(sha256HexString(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha1HexString(ToBytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const Bytes data = ToBytes("The quick brown fox");
  EXPECT_EQ(sha1(data).size(), 20u);
  EXPECT_EQ(sha256(data).size(), 32u);
  EXPECT_EQ(sha384(data).size(), 48u);
  EXPECT_EQ(sha512(data).size(), 64u);
  EXPECT_EQ(sha1HexString(data), HexLower(sha1(data)));
  EXPECT_EQ(sha256HexString(data), HexLower(sha256(data)));
  EXPECT_EQ(sha384HexString(data), HexLower(sha384(data)));
  EXPECT_EQ(sha512HexString(data), HexLower(sha512(data)));
  EXPECT_EQ(sha512HexString(data).size(), 128u);
}

}  // namespace
}  // namespace zorv::ferrule
