// Signatures through the server over real modules: SoftHSM2, and zorvkey
// in API-key mode against the fake signing platform. openssl checks every
// one against the key's certificate.
#include <unistd.h>

#include <fstream>

#include "common/encoding.h"
#include "common/subprocess.h"
#include "ferrule/constants.h"
#include "server_fixture.h"
#include "signature_check.h"

namespace zorv::zorvagent {
namespace {

namespace ft = ferrule::testing;

// Holds the signing loop shared by the module fixtures. A derived class prepares its keys before
// the server starts and tells through certificate() where the certificate of each key lies.
class ModuleServer : public testing::ServerTest {
 protected:
  // Every agent name, and message names, each signed with every key of its
  // kind and verified.
  void signEveryAlgorithm(const std::string& rsaKey, const std::vector<std::string>& ecKeys) {
    struct Case {
      std::string name;       // sent
      std::string hashed;     // the name the signature is checked with
      std::string message;    // data for a message name, else the digest's source
    };
    std::vector<Case> cases;
    // For these names the test sends a digest, and the same name serves for signing and for
    // checking. The three names added below send the text itself and leave the hashing to the
    // server.
    for (const auto& n : ft::agentAlgorithmNames()) cases.push_back({n, n, "message for " + n});
    cases.push_back({"sha256-message", "sha256", "abc"});
    cases.push_back({"ecdsa-sha384-message", "ecdsa-sha384", "abc"});
    cases.push_back({"rsa-pss-sha512-message", "rsa-pss-sha512", "abc"});
    for (const auto& c : cases) {
      // The result is dereferenced at once, so the hashed field must hold a name that
      // hashAlgorithmFromOID knows.
      auto algorithm = *ferrule::hashAlgorithmFromOID(c.hashed);
      auto digest = ft::digestFor(algorithm, c.message);
      // The two names differ only in the message cases: "sha256-message" is checked as "sha256",
      // so the bytes of "abc" are sent, while digest still holds their hash for the check.
      const bool message = c.name != c.hashed;
      std::vector<std::uint8_t> sent =
          message ? std::vector<std::uint8_t>(c.message.begin(), c.message.end()) : digest;
      // The algorithm decides the kind of key: an ECDSA name is tried with every EC key, any other
      // name with the one RSA key.
      for (const auto& key : ferrule::isECDSA(algorithm) ? ecKeys : std::vector<std::string>{rsaKey}) {
        SCOPED_TRACE(c.name + " with " + key);
        auto reply = exchange(post(signBody(Base64Encode(sent), key, c.name)));
        // Has to be fatal, because the next line reads the signature out of the reply.
        ASSERT_EQ(reply.status, 200) << reply.raw;
        auto signature = Base64Decode(reply.json()["signature"].get<std::string>());
        ASSERT_TRUE(signature);
        // Checked against the digest computed here, not against anything the server reports, so a
        // message hashed wrongly by the server fails too.
        EXPECT_TRUE(ft::opensslVerifies(home_, certificate(key), algorithm, digest, *signature));
      }
    }
  }
  virtual std::string certificate(const std::string& key) = 0;
};

class SoftHsmServer : public ModuleServer {
 protected:
  // The script makes a token below this test's home and prints its configuration path and slot as
  // JSON. Both go into the environment now, because SoftHSM reads SOFTHSM2_CONF when it is
  // initialized.
  void prepareEnvironment() override {
    proc::RunOptions run;
    run.path = "/usr/bin/python3";
    run.args = {SOFTHSM_TOKEN_SCRIPT, (home_ / "softhsm").string()};
    run.timeout = std::chrono::seconds(120);
    auto result = proc::Run(run);
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result->Success()) << result->err;
    auto token = nlohmann::json::parse(result->out);
    setenv("SOFTHSM2_CONF", token["conf"].get<std::string>().c_str(), 1);
    setenv("SLOT_ID", std::to_string(token["slot"].get<std::uint64_t>()).c_str(), 1);
  }
  std::string certificate(const std::string& key) override { return (home_ / "softhsm" / (key + ".pem")).string(); }
};

TEST_F(SoftHsmServer, EveryAlgorithmNameVerifies) {
  startServer();
  server_->setDylibPath("/usr/lib/softhsm/libsofthsm2.so");
  // Setting the path does not make the server ready. It becomes so in the course of the
  // signatures, as the same request after them shows.
  EXPECT_EQ(exchange(get("/ready")).json()["ready"], false);
  signEveryAlgorithm("cred-rsa", {"cred-ec256", "cred-ec384"});
  EXPECT_EQ(exchange(get("/ready")).json()["ready"], true);
}

// fakectl.py of tests/fakes/platform, run as a command.
proc::RunResult fakectl(const std::filesystem::path& state, std::vector<std::string> args) {
  proc::RunOptions run;
  run.path = "/usr/bin/python3";
  // Each command is a process of its own; the state directory is what lets a later "stop" or
  // "cert" find the platform that "start" brought up.
  run.args = {std::string(ZORV_FAKE_PLATFORM_DIR) + "/fakectl.py", "--state-dir", state.string()};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.timeout = std::chrono::seconds(90);
  auto result = proc::Run(run);
  return result.ok() ? *result : proc::RunResult{};
}

class ZorvkeyServer : public ModuleServer {
 protected:
  void prepareEnvironment() override {
    state_ = home_ / "fake";
    auto started = fakectl(state_, {"start", "--tls", "--", "--parent-pid", std::to_string(getpid())});
    ASSERT_TRUE(started.Success()) << started.out << started.err;
    // Set before the credentials are changed, so that TearDown, which googletest runs even after a
    // fatal failure in SetUp, still stops a platform that did start.
    running_ = true;
    auto endpoint = nlohmann::json::parse(started.out);
    for (const char* id : {"cred-rsa-implicit", "cred-ec256", "cred-ec384"}) {
      // Implicit mode with neither PIN nor OTP lets the keys sign without anyone to ask.
      nlohmann::json change = {{"id", id}, {"auth_mode", "implicit"}, {"pin", nullptr}, {"otp", nullptr},
                               {"scal", "1"}, {"multisign", 100}};
      ASSERT_TRUE(fakectl(state_, {"set-credential", change.dump()}).Success());
      auto pem = fakectl(state_, {"cert", id});
      ASSERT_TRUE(pem.Success());
      // Saved under the credential's id, which is the key name that certificate() turns back into
      // this path.
      std::ofstream(home_ / (std::string(id) + ".pem")) << pem.out;
    }
    setenv("ZORV_HOME", (home_ / "zorv").c_str(), 1);
    setenv("ZORV_HOST", endpoint["base_url"].get<std::string>().c_str(), 1);
    setenv("ZORV_CA_FILE", endpoint["ca_file"].get<std::string>().c_str(), 1);
    setenv("ZORV_API_KEY", "test-api-key", 1);
    setenv("ZORV_USE_KELM_PROXY", "false", 1);
    setenv("ZORV_P11_BASE_PATH", ZORV_BASE_PATH, 1);
    setenv("NO_UI", "1", 1);
  }
  void TearDown() override {
    // The server stops before the platform does, so the module can reach the platform for as long
    // as the server uses it.
    ModuleServer::TearDown();
    if (running_) fakectl(state_, {"stop"});
  }
  std::string certificate(const std::string& key) override { return (home_ / (key + ".pem")).string(); }

  std::filesystem::path state_;
  bool running_ = false;
};

TEST_F(ZorvkeyServer, EveryAlgorithmNameVerifies) {
  startServer();
  server_->setDylibPath(std::string(ZORV_BASE_PATH) + "/" +
                        std::string(ferrule::Constants::FilePaths::pkcs11DylibRelPath));
  // Compares the whole body, so the message is held to its exact text before the first signature
  // and to null afterwards.
  EXPECT_EQ(exchange(get("/ready")).json(),
            nlohmann::json::parse(R"({"ready":false,"message":"PKCS#11 not initialized"})"));
  signEveryAlgorithm("cred-rsa-implicit", {"cred-ec256", "cred-ec384"});
  EXPECT_EQ(exchange(get("/ready")).json(), nlohmann::json::parse(R"({"ready":true,"message":null})"));
}

}  // namespace
}  // namespace zorv::zorvagent
