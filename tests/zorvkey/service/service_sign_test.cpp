// Remote signing through the object service: the values sent for each
// mechanism, the signing context, the answers of the platform and the
// form of ECDSA signatures, checked against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include "service_fixture.h"
#include "zorvkey/service/signing.h"

namespace zorv::service::testing {
namespace {

// A signature with the algorithm row SignInit would have chosen.
Result<Bytes> SignWithRow(service::Service& svc, CK_OBJECT_HANDLE handle, const Bytes& data,
                     const types::CkMechanism& mechanism) {
  // The looked-up row goes on unchecked, so a mechanism that has none, such as CKM_MD5_RSA_PKCS in
  // RefusalsBeforeAnyCall, still reaches Sign and its refusal can be tested there.
  return svc.Sign(handle, data, mechanism,
                  types::SigAlgFromPKCS11Mechanism(mechanism.Mechanism, mechanism.Parameter, mechanism.ParameterLen));
}

using zorv::testing::ScopedLogCapture;

// The identifiers are kept in dotted form because the service sends them to the platform as such
// text and ObjText gives the same form back, so both can be compared as plain strings.
const std::string kRsaEnc = "1.2.840.113549.1.1.1";
const std::string kPss = "1.2.840.113549.1.1.10";
const std::string kSha1 = "1.3.14.3.2.26";
const std::string kSha224 = "2.16.840.1.101.3.4.2.4";
const std::string kSha256 = "2.16.840.1.101.3.4.2.1";
const std::string kSha384 = "2.16.840.1.101.3.4.2.2";
const std::string kSha512 = "2.16.840.1.101.3.4.2.3";
const std::string kSha3_224 = "2.16.840.1.101.3.4.2.7";
const std::string kSha3_256 = "2.16.840.1.101.3.4.2.8";
const std::string kSha3_384 = "2.16.840.1.101.3.4.2.9";
const std::string kSha3_512 = "2.16.840.1.101.3.4.2.10";

// Spaces are dropped so that DER can be written in groups that follow its structure. Text that
// does not decode records a test failure and yields no bytes; it does not stop the caller.
Bytes Hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  auto b = HexDecode(compact);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// Consecutive values make a shifted, swapped or shortened buffer visible in a comparison. The
// value wraps at a byte: Filled(256, 0x40) runs from 0x40 to 0xFF and then from 0x00 to 0x3F.
Bytes Filled(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The DER of a DigestInfo up to the digest itself. The lengths inside are fixed, so exactly 32
// bytes must follow: 0x31 = 49 covers 15 bytes of algorithm, 2 bytes of OCTET STRING header and
// the digest. The SHA-1 prefix needs 20 in the same way: 11 + 2 + 20 = 33 = 0x21.
const Bytes kSha256Prefix = Hex("3031300D060960864801650304020105000420");
const Bytes kSha1Prefix = Hex("3021300906052B0E03021A05000414");

// ---- what OpenSSL reads from RSASSA-PSS parameters ----

std::string ObjText(const ASN1_OBJECT* obj) {
  // The last argument asks for the numeric form; with 0 OpenSSL would give the name of an object
  // it knows, and the comparison with the constants above would fail.
  char buf[128] = {};
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

// The fields of one parameter block as an independent reader sees them. A value of -1 means that
// the field was left out of the DER, which differs from a field that spells out its default.
struct PssSeen {
  std::string hash, mgf, mgf_hash;
  long salt = -1;
  long trailer = -1;
  bool null_params = false;
  bool canonical = false;  // OpenSSL writes the same bytes back
};

// The block is decoded by OpenSSL, not by the project's own code, so an encoding error cannot
// cancel itself out. Text that is not base64 or not one complete structure gives nullopt.
std::optional<PssSeen> ReadPss(const std::string& b64) {
  auto der = Base64Decode(b64);
  if (!der) return std::nullopt;
  const unsigned char* p = der->data();
  RSA_PSS_PARAMS* pss = d2i_RSA_PSS_PARAMS(nullptr, &p, static_cast<long>(der->size()));
  // d2i moves p past what it has read, so p short of the end means that bytes follow the
  // structure.
  if (pss == nullptr || p != der->data() + der->size()) return std::nullopt;
  PssSeen seen;
  seen.hash = ObjText(pss->hashAlgorithm->algorithm);
  seen.null_params = pss->hashAlgorithm->parameter != nullptr && pss->hashAlgorithm->parameter->type == V_ASN1_NULL;
  seen.mgf = ObjText(pss->maskGenAlgorithm->algorithm);
  const ASN1_TYPE* mp = pss->maskGenAlgorithm->parameter;
  // The parameter of the mask function is an untyped element. For a SEQUENCE, OpenSSL keeps its
  // whole encoding, tag and length included, so it can be decoded again as an algorithm identifier
  // to reach the MGF1 hash.
  if (mp != nullptr && mp->type == V_ASN1_SEQUENCE) {
    const unsigned char* q = mp->value.sequence->data;
    X509_ALGOR* inner = d2i_X509_ALGOR(nullptr, &q, mp->value.sequence->length);
    if (inner != nullptr) {
      seen.mgf_hash = ObjText(inner->algorithm);
      X509_ALGOR_free(inner);
    }
  }
  // OpenSSL leaves an omitted optional field null and does not fill in the default, so a salt
  // length of 20 that was written out reads as 20, and one left out stays -1.
  if (pss->saltLength != nullptr) seen.salt = ASN1_INTEGER_get(pss->saltLength);
  if (pss->trailerField != nullptr) seen.trailer = ASN1_INTEGER_get(pss->trailerField);
  unsigned char* out = nullptr;
  int n = i2d_RSA_PSS_PARAMS(pss, &out);
  // Encoding the decoded structure again and comparing shows deviations that a tolerant reader
  // would accept. The test of n comes first because out holds no usable range after a failure.
  seen.canonical = n > 0 && Bytes(out, out + n) == *der;
  OPENSSL_free(out);
  RSA_PSS_PARAMS_free(pss);
  return seen;
}

// ---- ECDSA with OpenSSL ----

Bytes EcSignDer(EVP_PKEY* key, const Bytes& digest) {
  // No digest algorithm is set on the context, so the given bytes are signed as they are and not
  // hashed again.
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(ossl::LibCtx(), key, nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  std::size_t len = 0;
  // With no buffer the call reports the largest possible size, 72 bytes for P-256. The DER is
  // often shorter because r and s vary in length, so the vector is cut to the length the second
  // call sets.
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  sig.resize(len);
  return sig;
}

// r and s of a DER signature, as OpenSSL reads them.
std::pair<Bytes, Bytes> DerParts(const Bytes& der, std::size_t size) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(sig, nullptr);
  // Each number is padded on the left with zeros to the given size, which is the form hosts
  // expect. An r of 31 bytes with size 32 becomes one zero byte and then the 31 bytes.
  Bytes r(size), s(size);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), r.data(), static_cast<int>(size));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.data(), static_cast<int>(size));
  ECDSA_SIG_free(sig);
  return {r, s};
}

// Counts the bytes of r as a number, so neither leading zeros nor the sign byte of DER are
// included. A result below the curve's size means that the raw form needs padding.
std::size_t RLength(const Bytes& der) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  auto n = static_cast<std::size_t>(BN_num_bytes(ECDSA_SIG_get0_r(sig)));
  ECDSA_SIG_free(sig);
  return n;
}

// Checks a raw signature without the code under test: the two halves are turned into numbers and
// encoded as DER, the form in which OpenSSL verifies ECDSA. The digest is taken as already hashed.
bool EcVerifyRaw(EVP_PKEY* key, const Bytes& digest, const Bytes& raw) {
  std::size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature object takes ownership of both numbers, so freeing it below frees them too; they
  // must not be freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(half), nullptr),
                 BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(ossl::LibCtx(), key, nullptr));
  bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(n), digest.data(), digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// The fake signs with the RSA-2048 key for every mechanism but EdDSA.
std::size_t SignatureSize(const std::string& credential, const std::string& sign_algo) {
  // The EdDSA rows of the table run on the RSA credential, so its name alone does not decide the
  // size. They get 64 bytes, the length of an Ed25519 signature, as do the ECDSA rows on P-256.
  return credential.starts_with("rsa") && sign_algo != "1.3.101.112" ? 256 : 64;
}

// With no call recorded, a default one is returned, so the caller's checks fail in the normal way
// instead of reading from an empty list.
SignCall Only(const std::vector<SignCall>& calls) {
  EXPECT_EQ(calls.size(), 1u);
  return calls.empty() ? SignCall{} : calls.front();
}

// The mode without sign-in: credentials loaded once, objects untagged.
class SignTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto& keys = TestKeys::Get();
    client_->SetListing("", Listing(
        {RsaCredential("rsa-1"), Credential("ec-256", keys.p256.get()), Credential("ec-384", keys.p384.get())}));
    // As long as the key's signatures: 256 bytes for RSA-2048, r and s of
    // P-256.
    client_->on_sign = [](const SignCall& call) {
      std::size_t size = SignatureSize(call.credential_id, call.sign_algo);
      return Result<remote::SignHashResponse>(remote::SignHashResponse{{Base64Encode(Filled(size, 0x40))}});
    };
    // The listing must be in place before this point, because the GetHandles call below makes the
    // service load it. Without that load there would be no private keys for SignWith to look up.
    Make(false);
    ASSERT_TRUE(svc_->GetHandles({}).ok());
  }
  // Finds the key by credential id and signs in one step. Mechanisms without a parameter rely on
  // the empty default.
  Result<Bytes> SignWith(const std::string& id, CK_MECHANISM_TYPE mech, const Bytes& data,
                         types::MechanismParameter param = {}) {
    return SignWithRow(*svc_, PrivateKeyHandle(id), data, types::CkMechanism{mech, std::move(param), 0});
  }
};

// Salt is in bytes. The MGF1 hash has its own field because it may differ from the message hash.
struct PssWant {
  std::string hash, mgf_hash;
  long salt;
};

// One row of the table: data goes into Sign, and sent is what must arrive at the platform. They
// differ just for CKM_RSA_PKCS, where the digest is taken out of a DigestInfo. The name becomes
// part of the test's name, so it must be unique and hold nothing but letters, digits and
// underscores.
struct MechCase {
  std::string name;
  CK_MECHANISM_TYPE mech;
  types::MechanismParameter param;
  std::string key;
  std::string sign_algo, hash_algo;
  std::optional<PssWant> pss = std::nullopt;
  // Rows that keep this default use 32 bytes whatever their hash. Sha512RsaPkcs therefore also
  // expects that Sign passes a digest on without comparing its length with the hash.
  Bytes data = Filled(32, 1);
  Bytes sent = Filled(32, 1);
};

// GoogleTest finds this by argument type and prints the name of a failing row; otherwise it would
// print the raw bytes of the struct.
void PrintTo(const MechCase& c, std::ostream* os) { *os << c.name; }

types::PSSParams Pss(CK_MECHANISM_TYPE hash, CK_RSA_PKCS_MGF_TYPE mgf, CK_ULONG salt) { return {hash, mgf, salt}; }

// SignTest already derives from the fixture, so the parameter comes in through the separate
// interface class.
class MechanismTest : public SignTest, public ::testing::WithParamInterface<MechCase> {};

TEST_P(MechanismTest, SendsTheValuesOfTheMechanism) {
  const MechCase& c = GetParam();
  auto sig = SignWith(c.key, c.mech, c.data, c.param);
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  // The fake chose its size from the algorithm it received, the expectation from the algorithm in
  // the table. Comparing the whole value also shows that the bytes were not changed on the way
  // back.
  EXPECT_EQ(*sig, Filled(SignatureSize(c.key, c.sign_algo), 0x40));

  SignCall call = Only(client_->SignCalls());
  EXPECT_EQ(call.credential_id, c.key);
  EXPECT_EQ(call.env_key, "");
  EXPECT_EQ(call.sign_algo, c.sign_algo);
  EXPECT_EQ(call.hash_algo, c.hash_algo);
  EXPECT_EQ(call.hash_base64, Base64Encode(c.sent));
  // The list has one entry for each signature even when the mechanism takes no parameters; the
  // entry is then an empty string.
  ASSERT_EQ(call.sign_algo_params.size(), 1u);
  if (!c.pss) {
    EXPECT_EQ(call.sign_algo_params[0], "");
    return;
  }
  auto seen = ReadPss(call.sign_algo_params[0]);
  ASSERT_TRUE(seen.has_value()) << call.sign_algo_params[0];
  EXPECT_EQ(seen->hash, c.pss->hash);
  // The hash identifier must carry an explicit NULL, and the trailer field is written although 1
  // is its default. Both are checked because another valid encoding would mean the same but give
  // different bytes.
  EXPECT_TRUE(seen->null_params);
  EXPECT_EQ(seen->mgf, "1.2.840.113549.1.1.8");
  EXPECT_EQ(seen->mgf_hash, c.pss->mgf_hash);
  EXPECT_EQ(seen->salt, c.pss->salt);
  EXPECT_EQ(seen->trailer, 1);
  EXPECT_TRUE(seen->canonical);
}

// Rows with an empty algorithm pin down that the call is still made, with empty identifiers, for
// mechanisms such as CKM_SHA224_RSA_PKCS. The PSS rows with SHA-3 have empty identifiers too, yet
// their parameter block is complete and names the hash. CKM_RSA_PKCS_PSS sends the PSS identifier
// and leaves the hash to the parameters.
INSTANTIATE_TEST_SUITE_P(
    Table, MechanismTest,
    ::testing::Values(
        MechCase{"RsaPkcsDigestInfoSha256", CKM_RSA_PKCS, {}, "rsa-1", kRsaEnc, kSha256, std::nullopt,
                 Cat(kSha256Prefix, Filled(32, 1)), Filled(32, 1)},
        MechCase{"RsaPkcsDigestInfoSha1", CKM_RSA_PKCS, {}, "rsa-1", kRsaEnc, kSha1, std::nullopt,
                 Cat(kSha1Prefix, Filled(20, 9)), Filled(20, 9)},
        MechCase{"Sha1RsaPkcs", CKM_SHA1_RSA_PKCS, {}, "rsa-1", "1.2.840.113549.1.1.5", kSha1},
        MechCase{"Sha256RsaPkcs", CKM_SHA256_RSA_PKCS, {}, "rsa-1", "1.2.840.113549.1.1.11", kSha256},
        MechCase{"Sha384RsaPkcs", CKM_SHA384_RSA_PKCS, {}, "rsa-1", "1.2.840.113549.1.1.12", kSha384},
        MechCase{"Sha512RsaPkcs", CKM_SHA512_RSA_PKCS, {}, "rsa-1", "1.2.840.113549.1.1.13", kSha512},
        MechCase{"Sha224RsaPkcs", CKM_SHA224_RSA_PKCS, {}, "rsa-1", "", ""},
        MechCase{"Sha3_256RsaPkcs", CKM_SHA3_256_RSA_PKCS, {}, "rsa-1", "", ""},
        MechCase{"Sha3_384RsaPkcs", CKM_SHA3_384_RSA_PKCS, {}, "rsa-1", "", ""},
        MechCase{"Sha3_512RsaPkcs", CKM_SHA3_512_RSA_PKCS, {}, "rsa-1", "", ""},
        MechCase{"Sha3_224RsaPkcs", CKM_SHA3_224_RSA_PKCS, {}, "rsa-1", "", ""},
        MechCase{"RsaPkcsPss", CKM_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 32), "rsa-1", kPss, "",
                 PssWant{kSha256, kSha256, 32}},
        MechCase{"Sha1RsaPkcsPss", CKM_SHA1_RSA_PKCS_PSS, Pss(CKM_SHA_1, CKG_MGF1_SHA1, 20), "rsa-1", kPss, kSha1,
                 PssWant{kSha1, kSha1, 20}},
        MechCase{"Sha256RsaPkcsPss", CKM_SHA256_RSA_PKCS_PSS, Pss(CKM_SHA256, CKG_MGF1_SHA256, 32), "rsa-1", kPss,
                 kSha256, PssWant{kSha256, kSha256, 32}},
        MechCase{"Sha384RsaPkcsPss", CKM_SHA384_RSA_PKCS_PSS, Pss(CKM_SHA384, CKG_MGF1_SHA384, 48), "rsa-1", kPss,
                 kSha384, PssWant{kSha384, kSha384, 48}},
        MechCase{"Sha512RsaPkcsPss", CKM_SHA512_RSA_PKCS_PSS, Pss(CKM_SHA512, CKG_MGF1_SHA512, 64), "rsa-1", kPss,
                 kSha512, PssWant{kSha512, kSha512, 64}},
        // The message hash and the MGF1 hash are named separately.
        MechCase{"Sha512PssWithMgf1Sha256", CKM_SHA512_RSA_PKCS_PSS, Pss(CKM_SHA512, CKG_MGF1_SHA256, 64), "rsa-1",
                 kPss, kSha512, PssWant{kSha512, kSha256, 64}},
        MechCase{"Sha224RsaPkcsPss", CKM_SHA224_RSA_PKCS_PSS, Pss(CKM_SHA224, CKG_MGF1_SHA256, 28), "rsa-1", kPss,
                 kSha224, PssWant{kSha224, kSha256, 28}},
        MechCase{"Sha3_256RsaPkcsPss", CKM_SHA3_256_RSA_PKCS_PSS, Pss(CKM_SHA3_256, CKG_MGF1_SHA256, 32), "rsa-1", "",
                 "", PssWant{kSha3_256, kSha256, 32}},
        MechCase{"Sha3_384RsaPkcsPss", CKM_SHA3_384_RSA_PKCS_PSS, Pss(CKM_SHA3_384, CKG_MGF1_SHA384, 48), "rsa-1", "",
                 "", PssWant{kSha3_384, kSha384, 48}},
        MechCase{"Sha3_512RsaPkcsPss", CKM_SHA3_512_RSA_PKCS_PSS, Pss(CKM_SHA3_512, CKG_MGF1_SHA512, 64), "rsa-1", "",
                 "", PssWant{kSha3_512, kSha512, 64}},
        MechCase{"Sha3_224RsaPkcsPss", CKM_SHA3_224_RSA_PKCS_PSS, Pss(CKM_SHA3_224, CKG_MGF1_SHA1, 28), "rsa-1", "",
                 "", PssWant{kSha3_224, kSha1, 28}},
        MechCase{"Ecdsa", CKM_ECDSA, {}, "ec-256", "1.2.840.10045.2.1", ""},
        MechCase{"EcdsaSha1", CKM_ECDSA_SHA1, {}, "ec-256", "1.2.840.10045.4.1", kSha1},
        MechCase{"EcdsaSha224", CKM_ECDSA_SHA224, {}, "ec-256", "", ""},
        MechCase{"EcdsaSha256", CKM_ECDSA_SHA256, {}, "ec-256", "1.2.840.10045.4.3.2", kSha256},
        MechCase{"EcdsaSha384", CKM_ECDSA_SHA384, {}, "ec-256", "1.2.840.10045.4.3.3", kSha384},
        MechCase{"EcdsaSha512", CKM_ECDSA_SHA512, {}, "ec-256", "1.2.840.10045.4.3.4", kSha512},
        MechCase{"EddsaPure", CKM_EDDSA, {}, "rsa-1", "1.3.101.112", ""},
        MechCase{"EddsaPrehashed", CKM_EDDSA, types::EddsaParams{true, {}}, "rsa-1", "1.3.101.112", ""}),
    [](const auto& p) { return p.param.name; });

// The DER of the parameters, byte for byte; a salt length of 0 is written
// too, since left out it would mean 20.
TEST_F(SignTest, PssParameterBytes) {
  // Everything before the salt length, which is the same for both salts since each fits in one
  // byte. The outer length 0x39 = 57 is 17 bytes for the hash, 30 for the mask function and 5 each
  // for salt and trailer; with the header that makes the 59 bytes checked below.
  const std::string head =
      "3039 A00F 300D 0609 608648016503040201 0500 A11C 301A 0609 2A864886F70D010108 300D 0609 608648016503040201 "
      "0500";
  for (auto [salt, tail] : {std::pair<CK_ULONG, std::string>{32, "A203020120 A303020101"},
                            std::pair<CK_ULONG, std::string>{0, "A203020100 A303020101"}}) {
    // The builder is called directly here and does not touch the client, so the single signature
    // further down is still the one recorded call that Only expects.
    auto params = buildPSSParamsBase64(CKM_SHA256, CKG_MGF1_SHA256, salt);
    ASSERT_TRUE(params.ok()) << params.error().Message();
    Bytes der = Base64Decode(*params).value_or(Bytes{});
    EXPECT_EQ(der.size(), 59u);
    EXPECT_EQ(HexUpper(der), HexUpper(Hex(head + tail))) << "salt " << salt;
  }
  // Through signing, as the platform receives them.
  ASSERT_TRUE(SignWith("rsa-1", CKM_SHA256_RSA_PKCS_PSS, Filled(32, 1), Pss(CKM_SHA256, CKG_MGF1_SHA256, 32)).ok());
  EXPECT_EQ(Only(client_->SignCalls()).sign_algo_params[0], Base64Encode(Hex(head + "A203020120 A303020101")));

  // Long salts keep a clear sign bit.
  auto big = buildPSSParamsBase64(CKM_SHA256, CKG_MGF1_SHA256, 0x80);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(ReadPss(*big)->salt, 0x80);
}

TEST_F(SignTest, UnsupportedPssParametersFailBeforeAnyCall) {
  struct Case {
    types::PSSParams param;
    std::string error;
  };
  // The mechanism stays the same in all rows, so it is the parameter that decides. SHA-224 is
  // accepted as the message hash but not for MGF1, as the first row shows. The messages give the
  // constants in decimal: CKM_MD5 is 0x210, hence 528.
  for (const Case& c : {Case{Pss(CKM_SHA224, CKG_MGF1_SHA224, 28), "unsupported mgf: 5"},
                        Case{Pss(CKM_SHA256, 0, 32), "unsupported mgf: 0"},
                        Case{Pss(CKM_SHA3_256, CKG_MGF1_SHA3_256, 32), "unsupported mgf: 7"},
                        Case{Pss(0, CKG_MGF1_SHA256, 32), "unsupported pss hash: 0"},
                        Case{Pss(CKM_MD5, CKG_MGF1_SHA256, 32), "unsupported pss hash: 528"}}) {
    ScopedLogCapture cap(log::Level::kDebug);
    auto sig = SignWith("rsa-1", CKM_SHA224_RSA_PKCS_PSS, Filled(28, 1), c.param);
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().Message(), c.error);
    EXPECT_TRUE(Logged(cap.sink, "error", "Failed to build Sign Algo Params: " + c.error));
  }
  EXPECT_TRUE(client_->SignCalls().empty());
}

TEST_F(SignTest, RawRsaNeedsADigestInfo) {
  // A bare digest starts with 0x01 here and not with the SEQUENCE tag 0x30. It must be refused,
  // since without the DigestInfo there is no hash identifier to send.
  auto sig = SignWith("rsa-1", CKM_RSA_PKCS, Filled(32, 1));
  ASSERT_FALSE(sig.ok());
  // rfind with position 0 succeeds only at the start, so this is a prefix test; the detail that
  // follows is left open.
  EXPECT_EQ(sig.error().Message().rfind("Failed to parse hash passed: failed to unmarshal DigestInfo: ", 0), 0u)
      << sig.error().Message();
  EXPECT_TRUE(client_->SignCalls().empty());
}

TEST(DigestInfoTest, Parses) {
  struct Case {
    std::string name;
    Bytes data;
    std::optional<std::string> oid;  // nullopt: must fail
    Bytes digest = {};
  };
  const Bytes digest = Filled(32, 1);
  // Bytes after the structure are ignored and missing NULL parameters accepted, but inside it the
  // rules are those of DER. 30 81 31 is refused because 49 fits the short form, 30 80 because the
  // length is left open, and the identifier starting with 80 because that byte is needless
  // padding. In the shortened digest the header promises 32 bytes and 31 follow.
  for (const Case& c : {
           Case{"with NULL parameters", Cat(kSha256Prefix, digest), kSha256, digest},
           Case{"without parameters", Cat(Hex("302F300B0609608648016503040201 0420"), digest), kSha256, digest},
           Case{"bytes after it", Cat(Cat(kSha256Prefix, digest), Bytes{0xDE, 0xAD}), kSha256, digest},
           Case{"SHA-1", Cat(kSha1Prefix, Filled(20, 3)), kSha1, Filled(20, 3)},
           Case{"bare hash", digest, std::nullopt},
           Case{"empty", {}, std::nullopt},
           Case{"digest cut short", Cat(kSha256Prefix, Filled(31, 1)), std::nullopt},
           Case{"long form for a short length", Cat(Hex("30813130 0D06096086480165030402010500 0420"), digest),
                std::nullopt},
           Case{"indefinite length", Cat(Cat(Hex("3080300D060960864801650304020105000420"), digest), Bytes{0, 0}),
                std::nullopt},
           Case{"digest not an OCTET STRING", Cat(Hex("3031300D060960864801650304020105000320"), digest),
                std::nullopt},
           Case{"OID arc not minimal", Cat(Hex("3032300E060A80608648016503040201050004 20"), digest), std::nullopt},
       }) {
    auto info = parseDigestInfo(c.data);
    if (!c.oid) {
      ASSERT_FALSE(info.ok()) << c.name;
      EXPECT_EQ(info.error().Message().rfind("failed to unmarshal DigestInfo: ", 0), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().Message();
    EXPECT_EQ(info->oid, *c.oid) << c.name;
    EXPECT_EQ(info->digest, c.digest) << c.name;
  }
}

TEST_F(SignTest, RefusalsBeforeAnyCall) {
  struct Case {
    CK_OBJECT_HANDLE handle;
    CK_MECHANISM_TYPE mech;
    std::string error;
  };
  const CK_OBJECT_HANDLE rsa = PrivateKeyHandle("rsa-1");
  // The number 5 is CKM_MD5_RSA_PKCS and key type 0 is CKK_RSA. ECDSA is refused on the RSA key
  // before anything is sent, whereas the EdDSA rows of MechanismTest go through with the same key.
  for (const Case& c : {
           // An unknown handle reads back without values.
           Case{9999, CKM_SHA256_RSA_PKCS, "CKA_ID attribute not found for handle_id: 9999"},
           Case{rsa, CKM_MD5_RSA_PKCS, "No signature algorithm details found for pkcs11 mechanism: 5"},
           Case{rsa, CKM_ECDSA_SHA256, fmt::format("handle_id: {} is not an EC key (key type: 0)", rsa)},
       }) {
    // A new capture for each row, so that a message logged by an earlier row cannot satisfy the
    // check of a later one.
    ScopedLogCapture cap(log::Level::kDebug);
    auto sig = SignWithRow(*svc_, c.handle, Filled(32, 1), types::CkMechanism{c.mech, {}, 0});
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().Message(), c.error);
    EXPECT_TRUE(Logged(cap.sink, "error", c.error));
  }
  EXPECT_TRUE(client_->SignCalls().empty());
}

// A kind of error that just this test attaches, used to see whether the client's error keeps its
// kind after Sign has put its own text in front.
inline constexpr ErrorKind kPlatformRefusal{"platform refusal"};

TEST_F(SignTest, PlatformAnswers) {
  struct Case {
    std::string name;
    Result<remote::SignHashResponse> answer;
    std::optional<Bytes> signature;  // nullopt: fails with error
    std::string error = "";
  };
  // The text put before a client error. The hash in it is the digest of this test in lower-case
  // hex, and the algorithm appears by name and not by identifier.
  const std::string wrap =
      "hash signing failed for hash: " + HexLower(Filled(32, 1)) + ", credential_id: rsa-1, signature_algorithm: "
      "SHA256withRSA: ";
  // Only the first signature counts: in the first row the second one has a single byte and does no
  // harm. The length must match the modulus exactly, 2048 / 8 = 256, so 255 bytes are refused as
  // well as 100000.
  for (const Case& c : {
           Case{"first of two", remote::SignHashResponse{{Base64Encode(Filled(256, 1)), Base64Encode(Bytes{3})}},
                Filled(256, 1)},
           Case{"none", remote::SignHashResponse{}, std::nullopt, "No signatures returned from signing API"},
           // Decoded to nothing ([""] and [null] alike): a failure, never an
           // empty signature.
           Case{"empty", remote::SignHashResponse{{""}}, std::nullopt, "empty signature returned from signing API"},
           // An RSA-2048 signature has 256 bytes.
           Case{"short", remote::SignHashResponse{{Base64Encode(Filled(6, 1))}}, std::nullopt,
                "RSA signature of 6 bytes returned for a key of 256 bytes"},
           Case{"a byte short", remote::SignHashResponse{{Base64Encode(Filled(255, 1))}}, std::nullopt,
                "RSA signature of 255 bytes returned for a key of 256 bytes"},
           Case{"long", remote::SignHashResponse{{Base64Encode(Bytes(100000, 7))}}, std::nullopt,
                "RSA signature of 100000 bytes returned for a key of 256 bytes"},
           Case{"not base64", remote::SignHashResponse{{"***"}}, std::nullopt,
                "failed to decode base64 signature: illegal base64 data"},
           Case{"client error", Error("invalid_otp", kPlatformRefusal), std::nullopt, wrap + "invalid_otp"},
       }) {
    // The row is captured by reference, which is sufficient because the fake answers while
    // SignWith runs in the same turn of the loop.
    client_->on_sign = [&](const SignCall&) { return c.answer; };
    auto sig = SignWith("rsa-1", CKM_SHA256_RSA_PKCS, Filled(32, 1));
    if (c.signature) {
      ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error().Message();
      EXPECT_EQ(*sig, *c.signature) << c.name;
      continue;
    }
    ASSERT_FALSE(sig.ok()) << c.name;
    EXPECT_EQ(sig.error().Message(), c.error) << c.name;
    if (c.name == "client error") {
      EXPECT_TRUE(sig.error().Has(kPlatformRefusal));
    }
  }
}

TEST_F(SignTest, SignaturesOfOneProcessAreServedOneAfterTheOther) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0}, most{0};
  // The first call is held inside the fake until the test releases it. If the service let a second
  // one in meanwhile, inside would reach 2 and most would keep that value.
  client_->on_sign = [&](const SignCall&) {
    int now = ++inside;
    most = std::max(most.load(), now);
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
    }
    --inside;
    return Result<remote::SignHashResponse>(remote::SignHashResponse{{Base64Encode(Bytes(256, 7))}});
  };
  const CK_OBJECT_HANDLE h = PrivateKeyHandle("rsa-1");
  auto sign = [&] { return SignWithRow(*svc_, h, Filled(32, 1), types::CkMechanism{CKM_SHA256_RSA_PKCS, {}, 0}); };
  // Placeholders that the threads overwrite. They are read after both joins, so they need no lock.
  Result<Bytes> a = Error("not run"), b = Error("not run");
  std::thread ta([&] { a = sign(); });
  // The second thread starts once the first call is recorded. That call then sits in the fake, so
  // it is certain which signature must wait.
  EXPECT_TRUE(WaitUntil([&] { return !client_->SignCalls().empty(); }));
  std::thread tb([&] { b = sign(); });
  // Gives the second thread time to reach the client if nothing held it back. On a slow machine
  // the check may notice less, but it does not fail by mistake.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(client_->SignCalls().size(), 1u) << "the second signature must wait";
  {
    // The flag changes under the mutex, so a waiter cannot test it and then miss the notification.
    // It stays true, so the second signature passes through the fake without waiting.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(client_->SignCalls().size(), 2u);
  EXPECT_EQ(most.load(), 1);
}

// The platform answers DER; hosts get r and s of the curve's size.
TEST_F(SignTest, EcdsaSignaturesReachTheHostAsRAndS) {
  auto& keys = TestKeys::Get();
  struct Case {
    std::string name, id;
    EVP_PKEY* key;
    CK_MECHANISM_TYPE mech;
    std::size_t size;
    bool der;
    bool short_r;  // search a signature whose r has a leading zero byte
  };
  for (const Case& c : {Case{"P-256 DER", "ec-256", keys.p256.get(), CKM_ECDSA_SHA256, 32, true, false},
                        Case{"P-384 DER, short r", "ec-384", keys.p384.get(), CKM_ECDSA_SHA384, 48, true, true},
                        Case{"P-256 r and s", "ec-256", keys.p256.get(), CKM_ECDSA, 32, false, false},
                        Case{"P-384 r and s", "ec-384", keys.p384.get(), CKM_ECDSA_SHA384, 48, false, false}}) {
    const Bytes digest = Filled(c.size, 5);
    Bytes der;
    // About one signature in 256 has an r whose top byte is zero. Each attempt uses a new random
    // nonce and so gives a new r for the same digest, which is why repeating ends. Rows without
    // short_r sign once.
    do {
      der = EcSignDer(c.key, digest);
    } while (c.short_r && RLength(der) == c.size);
    auto [r, s] = DerParts(der, c.size);
    // When the platform already answers r and s, the value has twice the curve's size, and the
    // same bytes must come back.
    const Bytes answer = c.der ? der : Cat(r, s);
    client_->on_sign = [&](const SignCall&) {
      return Result<remote::SignHashResponse>(remote::SignHashResponse{{Base64Encode(answer)}});
    };
    auto sig = SignWith(c.id, c.mech, digest);
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error().Message();
    // The exact comparison checks the padding and the verification checks that the result is still
    // a valid signature by that key.
    EXPECT_EQ(*sig, Cat(r, s)) << c.name;
    EXPECT_TRUE(EcVerifyRaw(c.key, digest, *sig)) << c.name;
  }
}

TEST(EcdsaSignatureTest, ConvertsOrRefuses) {
  const Bytes r32 = Filled(32, 0x81);  // top bit set: DER pads it
  const Bytes s32 = Filled(32, 0x11);
  struct Case {
    std::string name;
    Bytes input;
    std::size_t size;
    std::optional<Bytes> raw;  // nullopt: refused
  };
  // The length is written as one byte, which holds for bodies below 128 bytes; the longest here
  // has 71.
  auto seq = [](const Bytes& body) {
    Bytes out{0x30, static_cast<std::uint8_t>(body.size())};
    return Cat(out, body);
  };
  // The value is written as given, with no sign byte added, so that a row can form numbers DER
  // does not allow, such as a negative or an empty one.
  auto integer = [](const Bytes& v) { return Cat(Bytes{0x02, static_cast<std::uint8_t>(v.size())}, v); };
  // The size test comes before any parsing: 64 bytes starting with 0x30 are returned as they are.
  // Otherwise r and s are padded or stripped to 32 bytes: 30 bytes get two zeros in front, and 00
  // 00 plus 31 bytes lose one zero. A 33-byte r starting with 01 does not fit, and one starting
  // with 81 without a sign byte is negative.
  for (const Case& c : {
           Case{"padded r", seq(Cat(integer(Cat(Bytes{0}, r32)), integer(s32))), 32, Cat(r32, s32)},
           Case{"short r", seq(Cat(integer(Filled(30, 1)), integer(s32))), 32, Cat(Cat(Bytes(2, 0), Filled(30, 1)), s32)},
           Case{"extra leading zeros", seq(Cat(integer(Cat(Bytes{0, 0}, Filled(31, 1))), integer(s32))), 32,
                Cat(Cat(Bytes{0}, Filled(31, 1)), s32)},
           // Exactly twice the size is taken as r and s already.
           Case{"r and s", Cat(Bytes{0x30}, Filled(63, 1)), 32, Cat(Bytes{0x30}, Filled(63, 1))},
           Case{"r too long", seq(Cat(integer(Cat(Bytes{1}, r32)), integer(s32))), 32, std::nullopt},
           Case{"negative r", seq(Cat(integer(r32), integer(s32))), 32, std::nullopt},
           Case{"empty r", seq(Cat(integer({}), integer(s32))), 32, std::nullopt},
           Case{"one integer", seq(integer(s32)), 32, std::nullopt},
           Case{"three integers", seq(Cat(Cat(integer(s32), integer(s32)), integer({1}))), 32, std::nullopt},
           Case{"bytes after it", Cat(seq(Cat(integer(s32), integer(s32))), Bytes{0}), 32, std::nullopt},
           Case{"not a sequence", Cat(Bytes{0x31, 4}, Cat(integer({1}), integer({1}))), 32, std::nullopt},
           Case{"r and s of the wrong size", Filled(63, 1), 32, std::nullopt},
       }) {
    auto raw = ecdsaSignatureToRaw(c.input, c.size);
    if (!c.raw) {
      EXPECT_FALSE(raw.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(raw.ok()) << c.name << ": " << raw.error().Message();
    // Compared as hex so that a mismatch can be read in the failure message.
    EXPECT_EQ(HexLower(*raw), HexLower(*c.raw)) << c.name;
  }
}

// ---- OAuth mode ----

class OAuthSignTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    oauth::EnvConfig prod;
    prod.DisplayName = "Production";
    prod.APIHost = "https://api.prod.example";
    oauth::EnvConfig stage;
    stage.DisplayName = "Staging";
    // The three accounts differ in what is known of their environment: prod has a name and an API
    // host, stage a name alone, and gone, added below, has a token but no entry here at all.
    tokens_->environments = {{"prod", prod}, {"stage", stage}};
    tokens_->Add("prod", "alice", "at-alice");
    tokens_->Add("stage", "bob", "at-bob");
    tokens_->Add("gone", "carol", "at-carol");
    // Listings are keyed by user and environment joined with a colon, the same key under which the
    // service asks for tokens.
    client_->SetListing("alice:prod", Listing({RsaCredential("a-1")}));
    client_->SetListing("bob:stage", Listing({RsaCredential("b-1")}));
    client_->SetListing("carol:gone", Listing({RsaCredential("c-1")}));
    Make(true);
    ASSERT_TRUE(svc_->GetHandles({}).ok());
  }
  // The repository is asked directly because GetHandles of the service would also run a sync cycle
  // and disturb the tests that count list calls. Each user has one private key here; 0 is returned
  // when none is found.
  CK_OBJECT_HANDLE KeyOf(const std::string& user) {
    auto h = repo_->GetHandles({{CKA_CLASS, std::uint64_t{CKO_PRIVATE_KEY}, false},
                                {types::CKA_CERT_USER_NAME, user, false}});
    EXPECT_TRUE(h.ok() && h->size() == 1);
    return h.ok() && !h->empty() ? h->front() : 0;
  }
  Result<Bytes> SignAs(CK_OBJECT_HANDLE h) {
    return SignWithRow(*svc_, h, Filled(32, 1), types::CkMechanism{CKM_SHA256_RSA_PKCS, {}, 0});
  }
  // As a member it exists before SetUp runs, so the first sync already happens under the test's
  // clock.
  TestClock clock_;
};

TEST_F(OAuthSignTest, ContextCarriesTheAccount) {
  ScopedLogCapture cap(log::Level::kDebug);
  struct Case {
    std::string user, env, id, api_host;
    std::optional<std::string> env_name;
  };
  for (const Case& c : {Case{"alice", "prod", "a-1", "https://api.prod.example", "Production"},
                        Case{"bob", "stage", "b-1", "", "Staging"}, Case{"carol", "gone", "c-1", "", std::nullopt}}) {
    const std::string key = c.user + ":" + c.env;
    auto sig = SignAs(KeyOf(c.user));
    ASSERT_TRUE(sig.ok()) << sig.error().Message();
    SignCall call = client_->SignCalls().back();
    EXPECT_EQ(call.env_key, c.env);
    EXPECT_EQ(call.credential_id, c.id);
    // The token was added as at-alice and the ending -valid comes from asking for a valid token,
    // so this shows that the stored token was not used as it stood.
    EXPECT_EQ(call.ctx.oauth_access_token, "at-" + c.user + "-valid");
    EXPECT_EQ(call.ctx.oauth_env_key, c.env);
    EXPECT_EQ(call.ctx.api_host, c.api_host);
    // Fatal on a mismatch, because the configuration is read just below. For carol it must be
    // absent, and signing still goes ahead with her token.
    ASSERT_EQ(call.ctx.env_config.has_value(), c.env_name.has_value()) << key;
    if (c.env_name) {
      EXPECT_EQ(call.ctx.env_config->DisplayName, *c.env_name);
    }
    EXPECT_TRUE(Logged(cap.sink, "debug", "OAuth mode: using token for environment " + c.env));

    // The refresher may sign the user in again; the locker locks the
    // account's objects.
    int before = tokens_->ValidCalls(key);
    ASSERT_TRUE(call.ctx.token_refresher);
    auto refreshed = call.ctx.token_refresher();
    ASSERT_TRUE(refreshed.ok());
    EXPECT_EQ(*refreshed, "at-" + c.user + "-valid");
    EXPECT_EQ(tokens_->ValidCalls(key), before + 1);
    ASSERT_TRUE(call.ctx.cert_locker);
    call.ctx.cert_locker();
    // One credential is held as three objects, and the locker must change all of them.
    EXPECT_EQ(Statuses(c.id, c.env, c.user), (std::vector<std::string>{"LOCKED", "LOCKED", "LOCKED"}));
  }
  EXPECT_TRUE(Logged(cap.sink, "debug", "OAuth mode: using API host for environment prod: https://api.prod.example"));
}

TEST_F(OAuthSignTest, TokenThatCannotBeMadeValidStopsSigning) {
  ScopedLogCapture cap(log::Level::kDebug);
  // The account's objects were loaded in SetUp, so the key is found and signing gets as far as the
  // token. The caller receives the plain message; the account key is added in the log.
  tokens_->FailValid("alice:prod", true);
  auto sig = SignAs(KeyOf("alice"));
  ASSERT_FALSE(sig.ok());
  EXPECT_EQ(sig.error().Message(), "re-authentication failed for alice:prod");
  EXPECT_TRUE(Logged(cap.sink, "error",
                     "Failed to get valid token for mapKey alice:prod: re-authentication failed for alice:prod"));
  EXPECT_TRUE(client_->SignCalls().empty());
}

TEST_F(OAuthSignTest, KeysWithoutAccountTags) {
  // Objects loaded without sign-in carry no environment: signed without a
  // token.
  ScopedLogCapture cap(log::Level::kDebug);
  // Inserted straight into the repository, so the object lacks the environment and user tags that
  // a load with sign-in would add.
  auto loose = repo_->Insert({{CKA_CLASS, std::uint64_t{CKO_PRIVATE_KEY}, false},
                              {CKA_ID, std::string("loose-1"), false},
                              {CKA_MODULUS_BITS, std::uint64_t{2048}, false},
                              {types::OBJECT_ID, std::string("loose-1"), false}});
  ASSERT_TRUE(loose.ok());
  auto sig = SignAs(*loose);
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  SignCall call = client_->SignCalls().back();
  EXPECT_EQ(call.credential_id, "loose-1");
  EXPECT_EQ(call.env_key, "");
  EXPECT_EQ(call.ctx.oauth_access_token, "");
  EXPECT_FALSE(call.ctx.token_refresher);
  EXPECT_TRUE(Logged(cap.sink, "warning",
                     fmt::format("OAuth mode enabled but certificate has no CKA_APPLICATION attribute for handle_id: {}",
                                 *loose)));

  // Without a user name the environment key alone names no account.
  auto envOnly = repo_->Insert({{CKA_CLASS, std::uint64_t{CKO_PRIVATE_KEY}, false},
                                {CKA_ID, std::string("env-1"), false},
                                {types::OBJECT_ID, std::string("env-1"), false},
                                {CKA_APPLICATION, std::string("prod"), false}});
  ASSERT_TRUE(envOnly.ok());
  auto refused = SignAs(*envOnly);
  ASSERT_FALSE(refused.ok());
  // The service asked once, under the bare key prod. That does not match alice:prod, so her token
  // is not borrowed although the environment is the same.
  EXPECT_EQ(tokens_->ValidCalls("prod"), 1);
  EXPECT_EQ(refused.error().Message(), "OAuth token not found for prod");
}

TEST_F(OAuthSignTest, SigningSyncsDueAccountsAtOnce) {
  ScopedLogCapture cap(log::Level::kDebug);
  const auto lists = [&] { return client_->ListCalls().size(); };
  // One list call for each of the three accounts, made by the GetHandles in SetUp at the clock's
  // starting time.
  ASSERT_EQ(lists(), 3u);
  // A new account signs in 2 s after the last cycle: signing syncs it
  // despite the 10 s throttle, and leaves the others to their cooldown.
  clock_.Advance(2s);
  tokens_->Add("prod", "dave", "at-dave");
  client_->SetListing("dave:prod", Listing({RsaCredential("d-1")}));
  ASSERT_TRUE(SignAs(KeyOf("alice")).ok());
  auto calls = client_->ListCalls();
  // Exactly one more call: dave is due because he has not been synced yet, while the other three
  // were listed 2 s ago.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.back().oauth_user_name, "dave");
  EXPECT_EQ(Statuses("d-1", "prod", "dave"), (std::vector<std::string>{"ACTIVE", "ACTIVE", "ACTIVE"}));

  // The search throttle still counts from the last search cycle.
  clock_.Advance(1s);
  ASSERT_TRUE(svc_->GetHandles({}).ok());
  // The 3 s are the 2 s before signing plus the 1 s after it. Had the sync made by signing
  // restarted the throttle, the message would say 1s.
  EXPECT_TRUE(Logged(cap.sink, "debug", "Skipping sync cycle: last global sync was 3s ago (throttle 10s)"));
}

}  // namespace
}  // namespace zorv::service::testing
