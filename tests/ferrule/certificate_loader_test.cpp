// The certificate loader against the counting fake module: its searches,
// fall-backs and the records it makes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "bridge_fixture.h"
#include "fakep11.h"
#include "ferrule/certificate_loader.h"
#include "platform/ctk/cert_fixture.h"

namespace zorv::ferrule {
namespace {

class Loader : public testing::BridgeTest {
 protected:
  // The base class goes first because it creates home_, where the certificate file is written.
  void SetUp() override {
    BridgeTest::SetUp();
    // dlopen does not map a file twice, so this handle and the bridge's own load of the same path
    // share one module. That is how the settings and counters here reach the calls the bridge
    // makes.
    handle_ = dlopen(FAKEP11_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    calls_ = reinterpret_cast<fakep11_calls_fn>(dlsym(handle_, "fakep11_calls"));
    openSessions_ = reinterpret_cast<fakep11_open_sessions_fn>(dlsym(handle_, "fakep11_open_sessions"));
    set_ = reinterpret_cast<fakep11_set_fn>(dlsym(handle_, "fakep11_set"));
    // The tests compare absolute call counts, so what an earlier test left behind is cleared
    // first, ahead of the settings below.
    reinterpret_cast<fakep11_reset_fn>(dlsym(handle_, "fakep11_reset"))();
    der_ = platform::ctk::testing::MakeCertificate("P-256");
    derPath_ = (home_ / "cert.der").string();
    // The unnamed stream is flushed and closed at the semicolon, before the fake is given the
    // path.
    std::ofstream(derPath_, std::ios::binary).write(reinterpret_cast<const char*>(der_.data()),
                                                    static_cast<std::streamsize>(der_.size()));
    set_("FAKEP11_CERT_DER", derPath_.c_str());
    set_("FAKEP11_CERTS", "cred-1,cred-2");
    set_("FAKEP11_KEYS", "cred-1,cred-2");
  }
  void TearDown() override {
    // Drops only this fixture's reference to the module. The handle is null when SetUp ended
    // before dlopen.
    if (handle_ != nullptr) dlclose(handle_);
    BridgeTest::TearDown();
  }

  // Each call makes a new loader on the same bridge_, so the module's initialisation outlives the
  // loader. A second load() in one test relies on that.
  CertificateLoader::LoadResult load(std::uint64_t slot = 0) {
    CertificateLoaderConfig config;
    config.libraryPath = FAKEP11_PATH;
    config.slotID = slot;
    CertificateLoader loader(config, *bridge_, logger_);
    return loader.loadCertificatesFromZORV();
  }
  // Hands the error back for closer checks. If nothing was thrown, the failure is recorded and
  // notInitialized() merely fills the return value.
  PKCS11Error loadFailure(std::uint64_t slot = 0) {
    try {
      load(slot);
    } catch (const PKCS11Error& e) {
      return e;
    }
    ADD_FAILURE() << "the load did not fail";
    return PKCS11Error::notInitialized();
  }
  std::size_t count(const std::string& text) {
    std::string log = logText();
    std::size_t n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }

  void* handle_ = nullptr;
  fakep11_calls_fn calls_ = nullptr;
  fakep11_open_sessions_fn openSessions_ = nullptr;
  fakep11_set_fn set_ = nullptr;
  Bytes der_;
  std::string derPath_;
};

TEST_F(Loader, ReadsEveryCertificateInSearchOrderAndClosesItsSession) {
  auto [certs, errors] = load();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(certs[0].credentialID, "cred-1");
  EXPECT_EQ(certs[1].credentialID, "cred-2");
  EXPECT_EQ(certs[0].label, "cred-1");
  EXPECT_EQ(certs[0].certificateData, der_);
  EXPECT_EQ(certs[0].subjectString(), "fake subject");
  EXPECT_FALSE(certs[0].issuer.has_value());
  ASSERT_TRUE(certs[0].notBefore && certs[0].notAfter);
  // The constructor of Certificate takes no dates, so both come from the DER, here a certificate
  // valid for one hour.
  EXPECT_EQ(*certs[0].notAfter - *certs[0].notBefore, std::chrono::seconds(3600));
  EXPECT_FALSE(certs[0].isExpired());
  EXPECT_EQ(openSessions_(), 0);
  // Loaded and initialised once, never finalised by the loader.
  load();
  EXPECT_EQ(calls_("C_Initialize"), 1u);
  EXPECT_EQ(calls_("C_Finalize"), 0u);
}

TEST_F(Loader, FunctionFailedOnTheClassSearchEndsTheLoadWithoutSearchingAllObjects) {
  // 0x6 is CKR_FUNCTION_FAILED, the code that must not lead to the wider search: one
  // C_FindObjectsInit in all.
  set_("FAKEP11_CLASS_SEARCH_RV", "0x6");
  PKCS11Error e = loadFailure();
  EXPECT_EQ(e.kind(), PKCS11Error::Kind::operationFailed);
  EXPECT_EQ(e.code(), 6u);
  EXPECT_EQ(calls_("C_FindObjectsInit"), 1u);
  EXPECT_EQ(openSessions_(), 0);
  EXPECT_TRUE(logged("ZORV PKCS#11 Library Error (CKR_FUNCTION_FAILED)"));
}

TEST_F(Loader, AnotherSearchErrorFallsBackToAllObjectsAndSkipsTheKeys) {
  // 0x30 is CKR_DEVICE_ERROR, standing for search errors other than CKR_FUNCTION_FAILED.
  set_("FAKEP11_CLASS_SEARCH_RV", "0x30");
  auto [certs, errors] = load();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].credentialID, "cred-1");
  // The search over all objects also returns the two keys. Each fails extraction and is logged
  // once, and the two certificates still load.
  EXPECT_EQ(count("Failed to extract certificate: PKCS#11 Not a certificate object"), 2u);
  EXPECT_EQ(openSessions_(), 0);
}

TEST_F(Loader, ASlotThatIsNotListedOpensNoSession) {
  // The fake lists slot 0, which the other tests use, but not slot 1. The slot is checked before a
  // session is opened.
  PKCS11Error e = loadFailure(1);
  EXPECT_EQ(e.kind(), PKCS11Error::Kind::invalidSlot);
  EXPECT_EQ(calls_("C_OpenSession"), 0u);
  EXPECT_TRUE(logged("  ✗ Slot 1 not found"));
}

TEST_F(Loader, ALabelThatIsNotUtf8GivesTheCredentialId) {
  // The part after "=" is the label in hex. The byte ff cannot occur in UTF-8, so the first label
  // falls back to the id, while the second reads "Label".
  set_("FAKEP11_CERTS", "cred-1=fffe,cred-2=4c6162656c");
  auto [certs, errors] = load();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].label, "cred-1");
  EXPECT_EQ(certs[1].label, "Label");
}

TEST_F(Loader, NoCertificatesIsAnEmptyResultAfterASecondClassSearch) {
  // A null value takes the setting away, so the class search succeeds but finds nothing. It is run
  // once more before the empty result is accepted.
  set_("FAKEP11_CERTS", nullptr);
  auto [certs, errors] = load();
  EXPECT_TRUE(certs.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(calls_("C_FindObjectsInit"), 2u);
}

TEST(CertificateRecord, EqualityIsCredentialAndDerOnly) {
  Bytes der = platform::ctk::testing::MakeCertificate("P-256");
  // The two records share DER and credential id and differ in label, subject and the rest. Equal
  // records must also hash alike, or an unordered container would keep both.
  Certificate a(der, "c", "one", {0x30, 0x81, 0xa0}, std::nullopt, std::nullopt, 1);
  Certificate b(der, "c", "two", {}, Bytes{1}, Bytes{2}, 9);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Certificate>{}(a), std::hash<Certificate>{}(b));
  // 0x81 cannot follow 0x30 in UTF-8, so the subject is shown as hex. A readable one, such as
  // "fake subject" above, is shown as text.
  EXPECT_EQ(a.subjectString(), "30 81 a0");
  // Three bytes that are no certificate give no dates. Without an end date the record does not
  // count as expired, and its description says "Valid".
  Certificate junk({1, 2, 3}, "c", "l", {}, std::nullopt, std::nullopt, 0);
  EXPECT_FALSE(junk.notAfter.has_value());
  EXPECT_FALSE(junk.isExpired());
  EXPECT_NE(junk.description().find("  Valid From: N/A\n  Valid Until: N/A\n  Status: Valid\n"), std::string::npos);
}

}  // namespace
}  // namespace zorv::ferrule
