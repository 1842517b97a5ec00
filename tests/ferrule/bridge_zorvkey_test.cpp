// The bridge against our own module, zorvkey, in API-key mode against the
// fake signing platform: the module the agent loads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "bridge_fixture.h"
#include "common/subprocess.h"
#include "ferrule/constants.h"
#include "signature_check.h"

namespace zorv::ferrule {
namespace {

// fakectl.py of tests/fakes/platform, run as a command.
class FakePlatformProcess {
 public:
  explicit FakePlatformProcess(std::filesystem::path state) : state_(std::move(state)) {}
  ~FakePlatformProcess() { ctl({"stop"}); }

  // Runs one fakectl.py command to its end. The shared --state-dir is what ties separate commands
  // to the same fake, so "stop" finds what "start" launched. An error from proc::Run becomes a
  // default-constructed RunResult, which leaves callers one type to look at.
  proc::RunResult ctl(std::vector<std::string> args) {
    proc::RunOptions run;
    run.path = "/usr/bin/python3";
    run.args = {std::string(ZORV_FAKE_PLATFORM_DIR) + "/fakectl.py", "--state-dir", state_.string()};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.timeout = std::chrono::seconds(90);
    auto result = proc::Run(run);
    if (!result.ok()) return proc::RunResult{};
    return *result;
  }

 private:
  std::filesystem::path state_;
};

class Zorvkey : public testing::BridgeTest {
 protected:
  void prepareEnvironment() override {
    fake_ = std::make_unique<FakePlatformProcess>(home_ / "fake");
    // What follows the bare "--" is kept apart from the options of the start command itself. The
    // command prints JSON, from which base_url and ca_file are taken below.
    auto started = fake_->ctl({"start", "--tls", "--", "--parent-pid", std::to_string(getpid())});
    ASSERT_TRUE(started.Success()) << started.out << started.err;
    auto endpoint = nlohmann::json::parse(started.out);
    for (const char* id : {"cred-rsa-implicit", "cred-ec256", "cred-ec384"}) {
      // sign() is called with neither PIN nor OTP, so each credential is put in implicit mode with
      // both set to null.
      nlohmann::json change = {{"id", id}, {"auth_mode", "implicit"}, {"pin", nullptr}, {"otp", nullptr},
                               {"scal", "1"}, {"multisign", 100}};
      ASSERT_TRUE(fake_->ctl({"set-credential", change.dump()}).Success());
      auto pem = fake_->ctl({"cert", id});
      ASSERT_TRUE(pem.Success());
      // The signing test looks for the certificate under this same name, the credential id plus
      // ".pem". The temporary stream is closed at the end of the statement, so the file is
      // complete by then.
      std::ofstream(home_ / (std::string(id) + ".pem")) << pem.out;
    }
    const std::string moduleHome = (home_ / "zorv").string();
    // The module runs inside this process and sees its environment, so these are set before any
    // test loads it. Its home lies under home_ and goes away with it.
    setenv("ZORV_HOME", moduleHome.c_str(), 1);
    setenv("ZORV_HOST", endpoint["base_url"].get<std::string>().c_str(), 1);
    setenv("ZORV_CA_FILE", endpoint["ca_file"].get<std::string>().c_str(), 1);
    setenv("ZORV_API_KEY", "test-api-key", 1);
    setenv("ZORV_USE_KELM_PROXY", "false", 1);
    setenv("ZORV_P11_BASE_PATH", ZORV_BASE_PATH, 1);
    setenv("NO_UI", "1", 1);
  }
  void TearDown() override {
    // The stop command works on the state directory, which lies under home_. The base class
    // deletes home_, so the fake has to be stopped first.
    fake_.reset();
    BridgeTest::TearDown();
  }

  // The module's file under the installation base, where the agent finds it.
  static std::string modulePath() {
    return std::string(ZORV_BASE_PATH) + "/" + std::string(Constants::FilePaths::pkcs11DylibRelPath);
  }

  std::unique_ptr<FakePlatformProcess> fake_;
};

TEST_F(Zorvkey, EveryAgentAlgorithmSignsAndVerifies) {
  bridge_->loadLibrary(modulePath());
  bridge_->initialize();
  // This module shows a single slot, number 0, so the expected list is fixed here and not read
  // from a set-up script.
  EXPECT_EQ(bridge_->getSlotList(true), std::vector<std::uint64_t>{0});
  EXPECT_EQ(bridge_->getTokenInfo(0).labelString(), "Brightseal Vuroriz Signer");

  int signatures = 0;
  for (const auto& name : testing::agentAlgorithmNames()) {
    auto algorithm = hashAlgorithmFromOID(name);
    ASSERT_TRUE(algorithm) << name;
    std::vector<std::string> keys;
    if (isECDSA(*algorithm)) {
      keys = {"cred-ec256", "cred-ec384"};
    } else {
      keys = {"cred-rsa-implicit"};
    }
    for (const auto& key : keys) {
      SCOPED_TRACE(name + " with " + key);
      auto digest = testing::digestFor(*algorithm, "zorvkey message for " + name);
      auto signature = bridge_->sign(digest, key, *algorithm);
      if (isECDSA(*algorithm)) {
        // The DER SEQUENCE tag: the signature comes back encoded, not as bare r‖s.
        EXPECT_EQ(signature.at(0), 0x30);
      }
      EXPECT_TRUE(testing::opensslVerifies(home_, (home_ / (key + ".pem")).string(), *algorithm, digest, signature));
      ++signatures;
    }
  }
  // Two signatures for each ECDSA name, one for each other name.
  EXPECT_EQ(signatures, 15);
}

TEST_F(Zorvkey, SharedInitialisationAndUnknownIds) {
  bridge_->loadLibrary(modulePath());
  bridge_->initialize();
  bridge_->initialize();
  // Two initialize() calls bring the count to 2 and this finalize() takes it to 1, so the module
  // stays initialised and the log reports the count that is left.
  bridge_->finalize();
  EXPECT_TRUE(bridge_->isInitialized());
  EXPECT_TRUE(logged("  Finalize deferred (ref count: 1)"));

  for (const char* id : {"cred-nowhere", "CRED-EC256"}) {
    try {
      // The digest has the right length for ecdsaSha256, so only the id can be at fault.
      // "CRED-EC256" shows that ids are compared with case.
      bridge_->sign(Bytes(32, 1), id, HashAlgorithm::ecdsaSha256);
      ADD_FAILURE() << id;
    } catch (const PKCS11Error& e) {
      EXPECT_STREQ(e.what(), "PKCS#11 findPrivateKey failed with code: 0x60 (CKR_KEY_HANDLE_INVALID)");
    }
  }
  EXPECT_TRUE(logged("sign() - Available credential IDs:"));

  // The module answers a second C_Initialize of the process with 0x191;
  // the bridge never makes one while it counts.
  bridge_->finalize();
  // The second finalize() takes the count from 1 to 0 and ends the module for real. The
  // initialize() after it therefore starts the module anew, and the signature proves that it works
  // again.
  EXPECT_FALSE(bridge_->isInitialized());
  bridge_->initialize();
  EXPECT_TRUE(bridge_->isInitialized());
  // An RSA signature is as long as the modulus: 2048 bits make 256 bytes.
  EXPECT_EQ(bridge_->sign(testing::digestFor(HashAlgorithm::sha256, "again"), "cred-rsa-implicit",
                          HashAlgorithm::sha256)
                .size(),
            256u);
}

}  // namespace
}  // namespace zorv::ferrule
