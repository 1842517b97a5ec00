// The client against the fake signing platform, over TLS with the module's
// libcurl transport.
#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/encoding.h"
#include "common/ossl.h"
#include "support/fake_platform.h"
#include "zorvkey/remote/dialogs.h"
#include "zorvkey/remote/rest_client.h"

namespace zorv::remote {
namespace {

using json::Json;
using testing::FakePlatform;


// Hashes data with the named algorithm fetched from ossl::LibCtx(). The buffer starts at the
// largest size OpenSSL supports and is cut to the length written, 32 bytes for SHA256 and 48 for
// SHA384.
Bytes Digest(const std::string& md_name, std::string_view data) {
  ossl::Md md(EVP_MD_fetch(ossl::LibCtx(), md_name.c_str(), nullptr));
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr), 1);
  out.resize(len);
  return out;
}

// Whether sig is the certificate key's signature of digest (PKCS#1 v1.5
// for RSA, DER ECDSA for EC).
bool Verifies(const std::string& cert_b64, const std::string& md_name, const Bytes& digest, const Bytes& sig) {
  auto der = Base64Decode(cert_b64);
  if (!der) return false;
  const unsigned char* p = der->data();
  // d2i_X509 moves the pointer it is given past what it read, hence p as a separate copy of the
  // data pointer.
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return false;
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(ossl::LibCtx(), X509_get0_pubkey(cert.get()), nullptr));
  ossl::Md md(EVP_MD_fetch(ossl::LibCtx(), md_name.c_str(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // Padding is an RSA setting that an EC key would refuse, so the key type is asked first.
  if (EVP_PKEY_is_a(X509_get0_pubkey(cert.get()), "RSA") &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1) return false;
  // EVP_PKEY_verify answers 1 for a match, 0 for a mismatch and possibly a negative number on
  // error; comparing with 1 turns the last two into false.
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

class PlatformTest : public ::testing::Test {
 protected:
  // One platform serves the whole suite, so state left by one test would reach the next; SetUp
  // clears it with a reset and empties the request log.
  static void SetUpTestSuite() { platform_ = new FakePlatform(); }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(platform_->error().empty()) << platform_->error();
    platform_->Control("POST", "reset", Json::object());
    platform_->Control("DELETE", "requests");
    // The prompt hooks are globals. They are kept here and put back in TearDown, because the
    // lambdas set below capture this fixture and must not be called after it is gone.
    saved_pin_ = showExplicitAuthPromptFn;
    saved_otp_ = showAuthorizePromptUIFn;
    saved_display_ = hasUIDisplayFn;
    hasUIDisplayFn = [] { return false; };  // the info notice goes to the terminal
    // Answers with the pin member as it stands at call time, so a test can change pin between two
    // signatures. The suggested number of signatures is recorded in pin_defaults, whose length
    // therefore also tells how often the dialog was shown.
    showExplicitAuthPromptFn = [this](const std::string&, std::int64_t, std::int64_t, bool, bool,
                                      const std::string&, std::int64_t def) -> Result<PromptAnswer> {
      pin_defaults.push_back(def);
      return PromptAnswer{pin, 0};
    };
    showAuthorizePromptUIFn = [this](const std::string&, std::int64_t, std::int64_t, bool, bool, const std::string&,
                                     std::int64_t) -> Result<PromptAnswer> { return PromptAnswer{otp, 0}; };
    auto headers = std::make_shared<HeaderSet>(
        HeaderSet{{"User-Agent", {"Quillmark-PKCS11/1.2.0 (linux; amd64)"}}, {"X-API-Key", {"test-api-key"}}});
    auto c = NewClient(platform_->curl, platform_->base_url, headers);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client = *c;
  }

  void TearDown() override {
    showExplicitAuthPromptFn = saved_pin_;
    showAuthorizePromptUIFn = saved_otp_;
    hasUIDisplayFn = saved_display_;
  }

  // Signs the digest of data; the decoded signature.
  Result<Bytes> Sign(const std::string& credential, const std::string& sign_algo, const std::string& hash_algo,
                     const Bytes& digest) {
    auto r = client->SignUsingCredential({}, "", credential, sign_algo, hash_algo, Base64Encode(digest), {});
    if (!r.ok()) return r.error();
    // The expectation does not stop the function; with an empty list, at(0) below throws rather
    // than reading out of bounds.
    EXPECT_EQ(r->signatures.size(), 1u);
    auto sig = Base64Decode(r->signatures.at(0));
    if (!sig) return Error("signature is not base64");
    return *sig;
  }

  std::string Certificate(const std::string& credential) {
    auto d = client->GetCertificateInfo({}, credential);
    EXPECT_TRUE(d.ok()) << d.error().Message();
    // The first entry is the credential's own certificate, the issuer follows. A failed call gives
    // an empty string, which Verifies then rejects.
    return d.ok() && !d->cert.certificates.empty() ? d->cert.certificates[0] : std::string();
  }

  static FakePlatform* platform_;
  std::shared_ptr<Client> client;
  std::string pin = "123456";
  std::string otp;
  std::vector<std::int64_t> pin_defaults;

 private:
  PromptFn saved_pin_;
  PromptFn saved_otp_;
  std::function<bool()> saved_display_;
};

FakePlatform* PlatformTest::platform_ = nullptr;

TEST_F(PlatformTest, ListsAndDescribesEveryCredential) {
  auto all = client->GetAllCertificates({}, {});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_TRUE(all->failed_ids.empty());
  std::map<std::string, GetCertificateInfoResponse> by_id;
  // Indexed by id so that the checks do not depend on the order of the listing.
  for (const auto& c : all->certificates) by_id[c.id] = c;
  for (const char* id : {"cred-rsa-implicit", "cred-rsa-pss", "cred-ec256", "cred-ec384"}) {
    ASSERT_TRUE(by_id.count(id)) << id;
    EXPECT_EQ(by_id[id].cert.certificates.size(), 2u) << id;  // own certificate and issuer
    EXPECT_EQ(by_id[id].accountId, "acc-alice");
    EXPECT_EQ(by_id[id].sadExpiresIn, 300);
    EXPECT_FALSE(by_id[id].cert.subjectDN.empty());
  }
  EXPECT_EQ(by_id["cred-rsa-implicit"].authMode, "implicit");
  EXPECT_EQ(by_id["cred-rsa-implicit"].multisign, 5);
  EXPECT_FALSE(by_id["cred-rsa-implicit"].PIN.has_value());
  const auto& pss = by_id["cred-rsa-pss"];
  EXPECT_EQ(pss.authMode, "explicit");
  ASSERT_TRUE(pss.PIN.has_value());
  EXPECT_EQ(pss.PIN->presence, "true");
  EXPECT_FALSE(pss.OTP.has_value());
  ASSERT_TRUE(by_id["cred-ec256"].OTP.has_value());
  EXPECT_EQ(by_id["cred-ec256"].OTP->type, "online");
  EXPECT_EQ(by_id["cred-ec384"].SCAL, "2");
  EXPECT_EQ(by_id["cred-ec384"].OTP->type, "offline");

  // One list call, then one details call per credential, each with the key.
  auto list = platform_->Requests("csc/v1/credentials/list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["principal"]["kind"], "api_key");
  // failed_ids was empty above, so the number of certificates equals the number of ids listed, and
  // a repeated or skipped details call would show here.
  EXPECT_EQ(platform_->Requests("api/v2/credential/details").size(), all->certificates.size());
}

// Two signatures per credential should cost one authorisation and one extension. The account's
// default of 2 signatures is set first because the PIN dialog is expected to offer it.
TEST_F(PlatformTest, RsaSignaturesVerifyAndTheSecondExtendsTheActivation) {
  platform_->Control("POST", "settings", {{"account_id", "acc-alice"}, {"value", "2"}});
  for (const char* credential : {"cred-rsa-implicit", "cred-rsa-pss"}) {
    SCOPED_TRACE(credential);
    // Emptied for each credential, which makes the counts below belong to this credential alone.
    platform_->Control("DELETE", "requests");
    std::string cert = Certificate(credential);
    for (const char* data : {"first document", "second document"}) {
      Bytes digest = Digest("SHA256", data);
      auto sig = Sign(credential, "1.2.840.113549.1.1.11", "2.16.840.1.101.3.4.2.1", digest);
      ASSERT_TRUE(sig.ok()) << sig.error().Message();
      EXPECT_TRUE(Verifies(cert, "SHA256", digest, *sig));
      // The same signature against another digest must fail, or a Verifies that accepts anything
      // would go unnoticed.
      EXPECT_FALSE(Verifies(cert, "SHA256", Digest("SHA256", "something else"), *sig));
    }
    auto authorize = platform_->Requests("csc/v1/credentials/authorize");
    ASSERT_EQ(authorize.size(), 1u);
    EXPECT_EQ(authorize[0]["status"], 200);
    auto extend = platform_->Requests("csc/v1/credentials/extendTransaction");
    ASSERT_EQ(extend.size(), 1u);
    EXPECT_EQ(extend[0]["status"], 200);
    auto sign = platform_->Requests("csc/v1/signatures/signHash");
    ASSERT_EQ(sign.size(), 2u);
    // The first signature used the authorised SAD, the second the extended one.
    EXPECT_EQ(sign[0]["body"]["SAD"], authorize[0]["response"]["SAD"]);
    EXPECT_EQ(sign[1]["body"]["SAD"], extend[0]["response"]["SAD"]);
  }
  // The PIN dialog offered the account's default number of signatures.
  EXPECT_EQ(pin_defaults, std::vector<std::int64_t>{2});
}

TEST_F(PlatformTest, EcSignaturesWithOneTimePasswords) {
  struct Case {
    std::string credential;
    std::string otp;
    std::string md;
    std::string sign_algo;
    std::string hash_algo;
    // cred-ec256 has an online one-time password, which the platform must be asked to send;
    // cred-ec384 has an offline one, so no sendOTP is expected.
    std::size_t want_send_otp;
    // For cred-ec384, whose SCAL is 2, both signatures are authorised separately; cred-ec256
    // authorises once and then extends.
    std::size_t want_authorize;  // for two signatures
  };
  const Case cases[] = {
      {"cred-ec256", "111111", "SHA256", "1.2.840.10045.4.3.2", "2.16.840.1.101.3.4.2.1", 1, 1},
      {"cred-ec384", "222222", "SHA384", "1.2.840.10045.4.3.3", "2.16.840.1.101.3.4.2.2", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential);
    platform_->Control("DELETE", "requests");
    otp = c.otp;
    std::string cert = Certificate(c.credential);
    for (const char* data : {"one", "two"}) {
      Bytes digest = Digest(c.md, data);
      auto sig = Sign(c.credential, c.sign_algo, c.hash_algo, digest);
      ASSERT_TRUE(sig.ok()) << sig.error().Message();
      EXPECT_TRUE(Verifies(cert, c.md, digest, *sig));
    }
    auto sent = platform_->Requests("csc/v1/credentials/sendOTP");
    ASSERT_EQ(sent.size(), c.want_send_otp);
    for (const auto& s : sent) EXPECT_EQ(s["status"], 204);
    EXPECT_EQ(platform_->Requests("csc/v1/credentials/authorize").size(), c.want_authorize);
    // A signature that is not authorised afresh is an extension: 2 - 1 = 1 for cred-ec256 and 2 -
    // 2 = 0 for cred-ec384.
    EXPECT_EQ(platform_->Requests("csc/v1/credentials/extendTransaction").size(), 2 - c.want_authorize);
  }
}

// The refusal has to stop the flow before signHash, keep its cause recognisable through the
// wrapping texts, and leave no activation behind.
TEST_F(PlatformTest, WrongPinIsThePlatformsPinError) {
  pin = "000000";
  auto sig = Sign("cred-rsa-pss", "1.2.840.113549.1.1.11", "2.16.840.1.101.3.4.2.1", Digest("SHA256", "doc"));
  ASSERT_FALSE(sig.ok());
  EXPECT_TRUE(hasCSCAuthenticationError(sig.error(), "invalid_pin", "The PIN is invalid"));
  EXPECT_FALSE(hasCSCAuthenticationError(sig.error(), "invalid_otp", "The OTP is invalid"));
  EXPECT_TRUE(
      sig.error().Message().starts_with("Failed to get SAD for signing: failed to authorize signing: PIN: status_code=400"))
      << sig.error().Message();
  // The PIN that was entered must not appear in the error text.
  EXPECT_EQ(sig.error().Message().find("000000"), std::string::npos);
  EXPECT_TRUE(platform_->Requests("csc/v1/signatures/signHash").empty());

  // Nothing was cached: the right PIN authorises afresh.
  pin = "123456";
  ASSERT_TRUE(Sign("cred-rsa-pss", "1.2.840.113549.1.1.11", "2.16.840.1.101.3.4.2.1", Digest("SHA256", "doc")).ok());
  // The request log was not emptied in between: one call is the refused attempt, the other the one
  // just made.
  EXPECT_EQ(platform_->Requests("csc/v1/credentials/authorize").size(), 2u);
  EXPECT_TRUE(platform_->Requests("csc/v1/credentials/extendTransaction").empty());
}

TEST_F(PlatformTest, WrongApiKeyIsRefusedAndTheLockerRuns) {
  auto headers = std::make_shared<HeaderSet>(HeaderSet{{"X-API-Key", {"wrong-key"}}});
  auto c = NewClient(platform_->curl, platform_->base_url, headers);
  ASSERT_TRUE(c.ok());
  int locks = 0;
  CallContext ctx;
  // No token_refresher is set, so the 401 cannot be retried: one request goes out and the locker
  // runs once.
  ctx.cert_locker = [&] { ++locks; };
  auto r = (*c)->ListCertificates(ctx, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("Failed to list certificates: status_code=401, "))
      << r.error().Message();
  EXPECT_TRUE(hasCSCAuthenticationError(r.error(), "invalid_client", ""));
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(platform_->Requests("csc/v1/credentials/list").size(), 1u);
}

}  // namespace
}  // namespace zorv::remote
