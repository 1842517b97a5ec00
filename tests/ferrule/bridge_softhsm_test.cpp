// The bridge against SoftHSM2: a module of another maker, whose slot
// numbers are random and which answers CKM_ECDSA with r‖s.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "bridge_fixture.h"
#include "common/subprocess.h"
#include "ferrule/config.h"
#include "signature_check.h"

namespace zorv::ferrule {
namespace {

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

class SoftHsm : public testing::BridgeTest {
 protected:
  // The script builds the token under home_ and prints JSON naming its slot and configuration
  // file. Both variables must be set before a test loads the module, and the ASSERTs leave only
  // this function, so SetUp checks for a fatal failure itself.
  void prepareEnvironment() override {
    proc::RunOptions run;
    run.path = "/usr/bin/python3";
    run.args = {SOFTHSM_TOKEN_SCRIPT, (home_ / "softhsm").string()};
    run.timeout = std::chrono::seconds(120);
    auto result = proc::Run(run);
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result->Success()) << result->err;
    auto token = nlohmann::json::parse(result->out);
    slot_ = token["slot"].get<std::uint64_t>();
    setenv("SOFTHSM2_CONF", token["conf"].get<std::string>().c_str(), 1);
    // Config() reads SLOT_ID as plain decimal text, which is what to_string writes.
    setenv("SLOT_ID", std::to_string(slot_).c_str(), 1);
  }

  std::string cert(const std::string& id) { return (home_ / "softhsm" / (id + ".pem")).string(); }

  std::uint64_t slot_ = 0;
};

TEST_F(SoftHsm, EveryAgentAlgorithmSignsAndVerifies) {
  bridge_->loadLibrary(kSoftHsm);
  bridge_->initialize();
  // The configured slot is the one the bridge signs on: the first with a
  // token.
  EXPECT_EQ(Config().getSlotID(), slot_);
  ASSERT_FALSE(bridge_->getSlotList(true).empty());
  EXPECT_EQ(bridge_->getSlotList(true).front(), slot_);
  EXPECT_EQ(bridge_->getTokenInfo(slot_).labelString(), "zorv");

  int signatures = 0;
  for (const auto& name : testing::agentAlgorithmNames()) {
    auto algorithm = hashAlgorithmFromOID(name);
    ASSERT_TRUE(algorithm) << name;
    std::vector<std::string> keys;
    if (isECDSA(*algorithm)) {
      keys = {"cred-ec256", "cred-ec384"};
    } else {
      keys = {"cred-rsa"};
    }
    for (const auto& key : keys) {
      SCOPED_TRACE(name + " with " + key);
      auto digest = testing::digestFor(*algorithm, "message for " + name);
      auto signature = bridge_->sign(digest, key, *algorithm);
      if (isECDSA(*algorithm)) {
        // 0x30 is the DER SEQUENCE tag. A raw r could begin with that byte by chance, so the
        // OpenSSL check below is what settles the encoding.
        EXPECT_EQ(signature.at(0), 0x30);  // DER, not r‖s
      }
      EXPECT_TRUE(testing::opensslVerifies(home_, cert(key), *algorithm, digest, signature));
      ++signatures;
    }
  }
  // An ECDSA name adds two signatures, one for each curve, and another name adds one. The fixed
  // total notices a name that drops out of the list.
  EXPECT_EQ(signatures, 15);
}

TEST_F(SoftHsm, UnknownOrCaseDifferentIdIsRefused) {
  bridge_->loadLibrary(kSoftHsm);
  bridge_->initialize();
  // The second id differs from an existing key only in case.
  for (const char* id : {"cred-unknown", "CRED-RSA"}) {
    try {
      // 32 bytes is the length of a SHA-256 digest, so the length gives no cause for refusal and
      // the id alone decides.
      bridge_->sign(Bytes(32, 1), id, HashAlgorithm::sha256);
      ADD_FAILURE() << id;
    } catch (const PKCS11Error& e) {
      EXPECT_STREQ(e.what(), "PKCS#11 findPrivateKey failed with code: 0x60 (CKR_KEY_HANDLE_INVALID)");
    }
  }
  // The position of a key in the module's listing is not fixed, so the entry may carry any number
  // from 1 to 3.
  EXPECT_TRUE(logged("  [1] cred-rsa") || logged("  [2] cred-rsa") || logged("  [3] cred-rsa"));
  bridge_->finalize();
  EXPECT_FALSE(bridge_->isInitialized());
}

}  // namespace
}  // namespace zorv::ferrule
