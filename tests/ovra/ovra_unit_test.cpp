// The parts of the assistant-backed token that need no service: the byte
// helpers, the envelope, the reply unwrapping, the algorithm tables and the
// session's answers that are made without a client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "ovra/apiclient.h"
#include "ovra/extension/ovra_token.h"
#include "ovra/extension/ovra_util.h"
#include "ovra/misc.h"
#include "support/temp_dir.h"

namespace {

using namespace QV;
namespace ctk = zorv::platform::ctk;
using A = ctk::SystemAlgorithm;

TEST(OvraMisc, Base64AndHex) {
  EXPECT_EQ(Base64::decode("YWJj"), Misc::s2v("abc"));
  EXPECT_EQ(Base64::decode("YWJ="), Misc::s2v("ab"));
  // Without padding, decode still returns the bytes that are complete: two characters carry 12
  // bits, of which 8 form "a" and the remaining 4 are dropped.
  EXPECT_EQ(Base64::decode("YW"), Misc::s2v("a"));
  EXPECT_EQ(Base64::decodeStrict("YWJj"), Misc::s2v("abc"));
  // In order: a character outside the alphabet, missing padding, a line break inside and a
  // trailing blank. The strict decoder refuses them with an empty optional.
  for (const char* bad : {"YWJ!", "YWJjZA", "YW\nJj", "YWJj "}) {
    EXPECT_FALSE(Base64::decodeStrict(bad).has_value()) << bad;
  }
  // An odd last digit is ignored: "aB" gives 0xAB and the 3 is dropped.
  EXPECT_EQ(Misc::hex2bin("aB3"), ByteList{0xAB});
  EXPECT_EQ(Misc::hex2bin("ab"), Misc::hex2bin("AB"));
  EXPECT_EQ(Misc::bin2hex({0x0a, 0xff}), "0AFF");
  ByteList forty(40);
  for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::uint8_t>(i);
  // The range is half open, so 16 to 24 yields the 8 bytes 16 to 23. In the checks below, a start
  // beyond the end gives an empty list, and an end of 0 means up to the end of the data.
  ByteList mid = Misc::slice(forty, 16, 24);
  ASSERT_EQ(mid.size(), 8u);
  EXPECT_EQ(mid.front(), 16);
  EXPECT_EQ(mid.back(), 23);
  EXPECT_TRUE(Misc::slice(forty, 30, 20).empty());
  EXPECT_EQ(Misc::slice(forty, 38, 0).size(), 2u);
  // The argument counts random bytes, not characters: 64 bytes fill 22 groups of three, the last
  // one padded, and 22 times 4 is 88.
  EXPECT_EQ(Misc::generateRandomBase64(64).size(), 88u);
  EXPECT_TRUE(std::regex_match(Misc::now(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
}

TEST(OvraProtocol, EnvelopeAndIdentifiers) {
  APIRequestEnvelope e;
  e.algorithm = "AES256-GCM";
  e.payload = "cGF5";
  // The test sets just the algorithm and the payload, so id and nonce must be supplied by the
  // envelope. A nonce of 86 characters plus "==" stands for 64 bytes.
  EXPECT_TRUE(std::regex_match(
      e.toJSON(), std::regex(R"(^\{"algorithm":"AES256-GCM","id":"[0-9a-f-]{36}","nonce":"[A-Za-z0-9+/]{86}==","payload":"cGF5"\}$)")));
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  const std::regex id(R"(^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)");
  std::string previous;
  for (int i = 0; i < 200; ++i) {
    std::string next = newEnvelopeId();
    ASSERT_TRUE(std::regex_match(next, id)) << next;
    EXPECT_NE(next, previous);
    previous = next;
  }
  EXPECT_EQ(APIRequest::create("localhost", "8900", "GET", "http", "/api/v1/hello").url(),
            "http://localhost:8900/api/v1/hello");
}

TEST(OvraProtocol, UnwrapReplyParses) {
  // A payload holding escaped quotes and backslashes, plain and wrapped in
  // a JSON string: a text rewrite would corrupt both.
  const std::string object = R"({"payload":"{\"a\":\"q\\\"x\\\\\"}","success":true})";
  // Dumping a JSON string value adds outer quotes and escapes the inner ones, so this body is
  // encoded twice.
  const std::string wrapped = nlohmann::json(object).dump();
  for (const std::string& body : {object, wrapped}) {
    // The payload is itself JSON text, so it takes a second parse to reach the value, which must
    // come out as q, a quote, x and a backslash.
    auto j = nlohmann::json::parse(APIClientImpl::unwrapReply(body));
    EXPECT_EQ(nlohmann::json::parse(j["payload"].get<std::string>())["a"], "q\"x\\");
  }
  EXPECT_THROW(APIClientImpl::unwrapReply("not json"), nlohmann::json::exception);
}

TEST(OvraProtocol, UnkeyedSessionEncryptsNothing) {
  // A new session has no key. Both directions then answer with an empty string and do not throw.
  APISession s;
  EXPECT_EQ(s.encrypt(Misc::generateRandomBase64(64), "{}"), "");
  EXPECT_EQ(s.decrypt(Misc::generateRandomBase64(64), Base64::encode(ByteList(48))), "");
  s.exchangeKey(R"({"sessionId":"abc","nonce":"AAAA","payload":"AAAAAAAAAAAAAA=="})");
  // The key exchange did not succeed, so the session must not have taken over the id "abc" from
  // the reply either.
  EXPECT_FALSE(s.keyed());
  EXPECT_EQ(s.sessionId(), "");
}

TEST(OvraUtil, AlgorithmTables) {
  struct Case {
    A algorithm;
    const char* name;
    const char* sigAlgo;
    const char* format;
  };
  // The SHA-224 and OAEP rows have a name but no signing parameters, which shows as two empty
  // strings. The raw algorithm lacks even a name and gives "unknown".
  const Case cases[] = {
      {A::kRSASignatureDigestPKCS1v15SHA256, "kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256",
       "sha256WithRSAEncryption", "RSASSA-PKCS1-V1_5"},
      {A::kRSASignatureMessagePSSSHA512, "kSecKeyAlgorithmRSASignatureMessagePSSSHA512", "sha512WithRSASSAPSS",
       "RSASSA-PSS"},
      {A::kECDSASignatureDigestX962SHA1, "kSecKeyAlgorithmECDSASignatureDigestX962SHA1", "ecdsaWithSha1", "ECDSA"},
      {A::kECDSASignatureMessageX962SHA384, "kSecKeyAlgorithmECDSASignatureMessageX962SHA384", "ecdsaWithSha384",
       "ECDSA"},
      {A::kRSASignatureDigestPKCS1v15SHA224, "kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA224", "", ""},
      {A::kRSAEncryptionOAEPSHA256, "kSecKeyAlgorithmRSAEncryptionOAEPSHA256", "", ""},
      {A::kRSAEncryptionRaw, "unknown", "", ""},
  };
  for (const Case& c : cases) {
    std::string name = OvraUtil::algo2str(ctk::KeyAlgorithm(c.algorithm));
    EXPECT_EQ(name, c.name);
    // signparam looks up the very text that algo2str produced, so the spelling of the two tables
    // has to agree.
    EXPECT_EQ(OvraUtil::signparam(name), std::make_pair(std::string(c.sigAlgo), std::string(c.format))) << name;
  }
  // Only the target counts, not what the request was converted from.
  EXPECT_EQ(OvraUtil::algo2str(ctk::KeyAlgorithm(A::kRSAEncryptionRaw, {A::kRSASignatureDigestPKCS1v15SHA256})),
            "unknown");
  // The pair names SHA1 here although PKCS#1 v1.5 encryption padding uses no hash. For OAEP the
  // hash follows the algorithm's name.
  EXPECT_EQ(OvraUtil::decryptparam("kSecKeyAlgorithmRSAEncryptionPKCS1"),
            std::make_pair(std::string("RSAES-PKCS-v1_5"), std::string("SHA1")));
  EXPECT_EQ(OvraUtil::decryptparam("kSecKeyAlgorithmRSAEncryptionOAEPSHA224"),
            std::make_pair(std::string("RSAES-OAEP"), std::string("SHA224")));
  EXPECT_TRUE(OvraUtil::isSignatureDigest("kSecKeyAlgorithmECDSASignatureDigestX962SHA1"));
  EXPECT_FALSE(OvraUtil::isSignatureDigest("kSecKeyAlgorithmECDSASignatureMessageX962SHA1"));
}

TEST(OvraUtil, DigestInfo) {
  struct Case {
    const char* sigAlgo;
    std::size_t digest;
    std::size_t total;  // 0: refused
  };
  // The total is the digest plus a fixed prefix of 15 bytes for SHA-1 and 19 for the other three:
  // 20 + 15 = 35 and 32 + 19 = 51. A digest whose length does not fit the algorithm is refused,
  // and so is SHA-224.
  const Case cases[] = {{"sha1WithRSAEncryption", 20, 35},   {"sha256WithRSAEncryption", 32, 51},
                        {"sha384WithRSAEncryption", 48, 67}, {"sha512WithRSAEncryption", 64, 83},
                        {"sha256WithRSAEncryption", 20, 0},  {"sha1WithRSAEncryption", 32, 0},
                        {"sha224WithRSAEncryption", 28, 0}};
  for (const Case& c : cases) {
    auto info = OvraUtil::pkcs1DigestInfo(c.sigAlgo, ByteList(c.digest, 0x5a));
    if (c.total == 0) {
      EXPECT_FALSE(info.has_value()) << c.sigAlgo << " " << c.digest;
      continue;
    }
    ASSERT_TRUE(info.has_value()) << c.sigAlgo;
    EXPECT_EQ(info->size(), c.total);
    // 0x30 is the DER tag of a SEQUENCE. Its length fits in one byte, as the largest case has 83 -
    // 2 = 81, below the 128 at which DER needs a longer form.
    EXPECT_EQ(info->at(0), 0x30);
    EXPECT_EQ(info->at(1), c.total - 2);  // the SEQUENCE spans the rest
    // The byte just before the digest is the length of the OCTET STRING that holds it: for SHA-256
    // that is index 51 - 32 - 1 = 18, with the value 32.
    EXPECT_EQ(info->at(c.total - c.digest - 1), c.digest);
  }
}

TEST(OvraSession, AnswersWithoutTheService) {
  // What the session settles before it makes any client of the service.
  zorv::testing::TempDir dir;
  auto store = ctk::ConfigurationStore::Open(dir.path);
  ASSERT_TRUE(store.ok());
  // The driver has to be registered before it can be looked up, and the looked-up driver
  // configuration is what the token configuration is added to.
  ASSERT_TRUE(store->RegisterDriver(kExtensionClassId, std::nullopt).ok());
  auto driver_config = store->Driver(kExtensionClassId);
  // Two layers are checked: the lookup may fail, or succeed without finding a driver.
  ASSERT_TRUE(driver_config.ok() && driver_config->has_value());
  auto config = (*driver_config)->AddTokenConfiguration("ovratoken");
  ASSERT_TRUE(config.ok());
  OvraTokenDriver driver;
  auto token = driver.TokenForConfiguration(*config);
  ASSERT_TRUE(token.ok());
  auto session = (*token)->CreateSession();
  ASSERT_TRUE(session.ok());
  // Refers to the object held by session, which therefore has to outlive s.
  ctk::TokenSession& s = **session;
  const ctk::ObjectId key = std::string("a1");

  using Op = ctk::TokenOperation;
  // For this operation and for reading, the algorithm does not matter: even one that algo2str
  // calls "unknown" is accepted.
  EXPECT_TRUE(s.Supports(Op::kNone, key, ctk::KeyAlgorithm(A::kRSAEncryptionRaw)));
  EXPECT_TRUE(s.Supports(Op::kReadData, key, ctk::KeyAlgorithm(A::kRSAEncryptionRaw)));
  EXPECT_TRUE(s.Supports(Op::kDecryptData, key, ctk::KeyAlgorithm(A::kRSAEncryptionOAEPSHA1)));
  EXPECT_FALSE(s.Supports(Op::kPerformKeyExchange, key, ctk::KeyAlgorithm(A::kECDSASignatureDigestX962SHA256)));
  EXPECT_FALSE(s.Supports(static_cast<Op>(17), key, ctk::KeyAlgorithm(A::kRSASignatureDigestPKCS1v15SHA256)));
  EXPECT_TRUE(s.Supports(Op::kSignData, key, ctk::KeyAlgorithm(A::kRSASignatureMessagePSSSHA256)));
  // Agrees with the signing table, which has no parameters for SHA-224.
  EXPECT_FALSE(s.Supports(Op::kSignData, key, ctk::KeyAlgorithm(A::kECDSASignatureDigestX962SHA224)));

  struct Case {
    const char* name;
    A algorithm;
    std::size_t length;
    const char* description;
  };
  // In each row one thing is wrong. The SHA-224 row has the right length of 28, so it is the
  // algorithm that is refused, while the last two rows pair a supported algorithm with the digest
  // length of another: 20 bytes for SHA-256 and 32 for SHA-1.
  const Case refusals[] = {
      {"empty data", A::kRSASignatureDigestPKCS1v15SHA256, 0, "Algorithm is not available"},
      {"SHA-224", A::kRSASignatureDigestPKCS1v15SHA224, 28, "Algorithm does not support"},
      {"encryption algorithm", A::kRSAEncryptionOAEPSHA256, 32, "Algorithm does not support"},
      {"digest too short", A::kRSASignatureDigestPKCS1v15SHA256, 20, "Invalid parameter (digest length)"},
      {"digest too long", A::kRSASignatureDigestPKCS1v15SHA1, 32, "Invalid parameter (digest length)"},
  };
  for (const Case& c : refusals) {
    auto r = s.SignData(ByteList(c.length, 1), key, ctk::KeyAlgorithm(c.algorithm));
    ASSERT_FALSE(r.ok()) << c.name;
    // The code is the same for all refusals, so the description is what tells the causes apart.
    EXPECT_TRUE(r.error().Is(ctk::TokenErrorCode::kBadParameter)) << c.name;
    EXPECT_EQ(r.error().description, c.description) << c.name;
  }
  auto kx = s.PerformKeyExchange(ByteList(65, 4), key, ctk::KeyAlgorithm(A::kECDSASignatureDigestX962SHA256), {});
  ASSERT_FALSE(kx.ok());
  // Key exchange fails with a code of its own, not with the kBadParameter of the refusals above.
  EXPECT_EQ(kx.error(), ctk::TokenError::Of(ctk::TokenErrorCode::kAuthenticationNeeded, "Authentication required!"));
}

}  // namespace
