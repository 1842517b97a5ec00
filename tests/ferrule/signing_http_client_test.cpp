// The agent client against the scripted agent, in a private network
// namespace (tests/support/in-netns), so that 127.0.0.1:19847 is the test's.
#include "ferrule/signing_http_client.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "fakes/agent/scripted_agent.h"
#include "ferrule/logger.h"
#include "support/temp_dir.h"

namespace zorv::ferrule {
namespace {

using Kind = SigningHTTPError::Kind;
using testing::ScriptedAgent;
using Clock = std::chrono::steady_clock;

// Closes the description of a signingFailed or invalidResponse error, after the specific reason.
constexpr std::string_view kEnding =
    ". The credential is invalid or the application is not active. Please check the application logs for more "
    "details.";
// As long as a SHA-256 digest. The bytes stand for no message; the tests look only at how they
// travel.
const std::vector<std::uint8_t> kDigest(32, 0xAB);
const std::string kSignatureB64 = Base64Encode(ToBytes("signature bytes"));

class Client : public SigningHTTPClient {};

class SigningHTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared file log writes under this test's home.
    setenv("HOME", home_.path.c_str(), 1);
    // The retry lines are looked for in the file log, so the level is set low enough for none of
    // them to be filtered out.
    setenv("ZORV_LOG_LEVEL", "debug", 1);
    client_ = std::make_unique<Client>();
  }

  // Lines are written on the logger's queue, so flush() comes before the read. The path is asked
  // of the logger, not rebuilt from HOME.
  std::string FileLog() {
    Logger::shared()->flush();
    std::ifstream in(Logger::shared()->logFilePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Signs and returns the error, or fails the test when it signs.
  SigningHTTPError SignError() {
    // Only SigningHTTPError is caught; any other exception leaves the helper and fails the test.
    // ADD_FAILURE does not end the function, so the timeout error below it just gives the caller
    // something to go on with.
    try {
      client_->sign(kDigest, "cred-1", "sha256");
    } catch (const SigningHTTPError& e) {
      return e;
    }
    ADD_FAILURE() << "signed";
    return SigningHTTPError::timeout();
  }

  testing::TempDir home_;
  testing::TempDir dir_;
  std::unique_ptr<Client> client_;
};

// No agent is started, so each connection attempt fails before anything is sent, which is the case
// that may be retried. The waits of 1 s and 2 s add up to the lower bound of 3 s; the upper bound
// leaves room for a slow machine but not for a further wait of 4 s.
TEST_F(SigningHTTPClientTest, AgentDownIsTriedThreeTimesWithBackOff) {
  auto start = Clock::now();
  SigningHTTPError e = SignError();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(e.kind(), Kind::connectionFailed);
  EXPECT_EQ(e.description().rfind("HTTP connection failed: ", 0), 0u) << e.description();
  EXPECT_GE(took, 3.0);
  EXPECT_LT(took, 6.0);
  std::string log = FileLog();
  for (const char* line : {"  ✗ Attempt 1 failed: HTTP connection failed: ",
                           "  Retry attempt 1/2 after 1.0s exponential backoff",
                           "  ✗ Attempt 2 failed: HTTP connection failed: ",
                           "  Retry attempt 2/2 after 2.0s exponential backoff", "  ✗ Attempt 3 failed: ",
                           "  ✗ All retry attempts exhausted"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Replies that end the call at once: one request, whatever the status.
TEST_F(SigningHTTPClientTest, RepliesDecideByTheirBodyWithoutRetry) {
  struct Case {
    int status;
    std::string body;
    std::optional<Kind> kind;  // none: it signs
    // Empty means that only the kind is checked.
    std::string description;
  };
  // The body decides, not the status or the success flag. A string in "error" fails the call; a
  // number or null there is ignored, and the signature beside it is accepted. The "(HTTP 500)"
  // comes from status_code in the body, as the 429 reply has none and shows no code. Base64 is
  // strict: "c2lnbmF0dXJl" has 12 characters and decodes to "signature", while the same text cut
  // to 11 is refused. A newline after the JSON does no harm.
  const std::vector<Case> cases = {
      {429, R"({"success":false,"error":"Rate limit exceeded","rate_limited":true,"retry_after":10})",
       Kind::signingFailed, "Signing failed: Rate limit exceeded" + std::string(kEnding)},
      {500, R"({"success":false,"error":"C_Sign failed","pkcs11_code":"0x6","status_code":500})", Kind::signingFailed,
       "Signing failed: C_Sign failed (PKCS#11: 0x6) (HTTP 500)" + std::string(kEnding)},
      {200, R"({"error":5,"pkcs11_code":7,"signature":")" + kSignatureB64 + R"("})", std::nullopt, ""},
      {200, R"({"success":false,"error":null,"signature":")" + kSignatureB64 + R"("})", std::nullopt, ""},
      {200, "<html><body>Service Unavailable</body></html>", Kind::invalidResponse,
       "Invalid server response" + std::string(kEnding)},
      {200, R"({"success":true,"signature":"not base64!"})", Kind::invalidResponse, ""},
      {200, R"({"success":true,"signature":"c2ln"})" "\n", std::nullopt, ""},
      {200, R"({"success":true,"signature":"c2lnbmF0dXJl"})", std::nullopt, ""},
      {200, R"({"success":true,"signature":"c2lnbmF0dXJ"})", Kind::invalidResponse, ""},
      {200, R"({"success":true})", Kind::invalidResponse, ""},
      {200, R"(["signature"])", Kind::invalidResponse, ""},
      {200, "", Kind::invalidResponse, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new directory and agent for each case, so the request count starts at zero and the single
    // expected request is this case's own.
    testing::TempDir dir;
    ScriptedAgent agent(dir.path, {"--sign-status", std::to_string(c.status), "--sign-body", c.body});
    try {
      auto signature = client_->sign(kDigest, "cred-1", "ecdsa-sha256");
      EXPECT_FALSE(c.kind) << "signed";
      EXPECT_FALSE(signature.empty());
    } catch (const SigningHTTPError& e) {
      // Stops before the empty optional is dereferenced when a case that should sign throws.
      ASSERT_TRUE(c.kind) << e.description();
      EXPECT_EQ(e.kind(), *c.kind);
      if (!c.description.empty()) {
        EXPECT_EQ(e.description(), c.description);
      }
    }
    auto requests = agent.Requests("/sign");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    // Compared as JSON, so the order of keys is free, but a missing or additional key fails. The
    // digest travels as base64.
    EXPECT_EQ(requests[0]["body"],
              nlohmann::json({{"digest", Base64Encode(kDigest)}, {"credentialID", "cred-1"},
                              {"algorithm", "ecdsa-sha256"}}));
  }
}

TEST_F(SigningHTTPClientTest, TheErrorReplyCarriesItsCodes) {
  ScriptedAgent agent(dir_.path, {"--sign-status", "500", "--sign-body",
                                  R"({"success":false,"error":"boom","pkcs11_code":"0x101","status_code":401})"});
  SigningHTTPError e = SignError();
  EXPECT_EQ(e.pkcs11ErrorCode(), "0x101");
  // The reply's HTTP status is 500 and its body says 401: the body's value is the one reported.
  EXPECT_EQ(e.httpStatusCode(), 401);
  EXPECT_EQ(e.message(), "boom");
  EXPECT_EQ(SigningHTTPError::connectionFailed("x").pkcs11ErrorCode(), std::nullopt);
}

// A POST that reached the agent is never sent again, whatever became of it.
TEST_F(SigningHTTPClientTest, AConnectionLostAfterThePostIsNotRetried) {
  ScriptedAgent agent(dir_.path, {"--sign-drop"});
  SigningHTTPError e = SignError();
  EXPECT_EQ(e.kind(), Kind::connectionFailed);
  // Here the connection was made and the request went out, so the agent may already have signed.
  // The error kind is the same as with no agent at all, but there is exactly one attempt.
  EXPECT_EQ(agent.Requests("/sign").size(), 1u);
  EXPECT_EQ(FileLog().find("Retry attempt"), std::string::npos);
}

// Longer than the 60 s idle limit a client might keep: one POST, one
// signature.
TEST_F(SigningHTTPClientTest, ASlowSignatureIsWaitedForAndAskedOnce) {
  ScriptedAgent agent(dir_.path, {"--sign-delay", "70", "--sign-body",
                                  R"({"success":true,"signature":")" + kSignatureB64 + R"("})"});
  auto start = Clock::now();
  auto signature = client_->sign(kDigest, "cred-1", "sha256");
  // Shows that the signature really came from the delayed reply. The wait is real time, so this
  // test runs for over a minute.
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 70.0);
  EXPECT_EQ(Base64Encode(signature), kSignatureB64);
  EXPECT_EQ(agent.Requests("/sign").size(), 1u);
}

TEST_F(SigningHTTPClientTest, AnotherUsersListenerGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  ScriptedAgent agent(dir_.path, {"--sign-body", R"({"success":true,"signature":")" + kSignatureB64 + R"("})"},
                      65534u);
  // The client finds out who owns the listening socket before it sends anything. For sign() a
  // foreign owner counts as a failed connection, and the text names the user.
  SigningHTTPError e = SignError();
  EXPECT_EQ(e.kind(), Kind::connectionFailed);
  EXPECT_NE(e.description().find("belongs to user 65534"), std::string::npos) << e.description();
  ServerReadiness r = client_->checkServerReady();
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.message, "Server not reachable");
  EXPECT_EQ(client_->getServerVersion(), std::nullopt);
  // Read after all three calls, so it covers signing, readiness and version. The list must not be
  // empty, or the loop would prove nothing: the client did connect, and then sent zero bytes each
  // time.
  auto bytes = agent.ConnectionBytes();
  EXPECT_FALSE(bytes.empty());
  for (long b : bytes) {
    EXPECT_EQ(b, 0);
  }
  EXPECT_TRUE(agent.Requests("/sign").empty());
}

// Only a JSON true counts as ready; the string "yes" or a missing key does not. The message is
// passed on whenever it is a string, and text that is no JSON object gets a message of the
// client's own.
TEST_F(SigningHTTPClientTest, Readiness) {
  struct Case {
    std::string ready;
    bool want;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {R"({"ready":true,"message":null})", true, std::nullopt},
      {R"({"ready":false,"message":"PKCS#11 not initialized"})", false, "PKCS#11 not initialized"},
      {R"({"ready":"yes"})", false, std::nullopt},
      {R"({"message":"up"})", false, "up"},
      {"ready", false, "Invalid response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ready);
    testing::TempDir dir;
    ScriptedAgent agent(dir.path, {"--ready", c.ready});
    ServerReadiness r = client_->checkServerReady();
    EXPECT_EQ(r.ready, c.want);
    EXPECT_EQ(r.message, c.message);
  }
  // The last case's agent ended with its scope, so nothing is listening any more.
  ServerReadiness down = client_->checkServerReady();
  EXPECT_FALSE(down.ready);
  EXPECT_EQ(down.message, "Server not reachable");
}

TEST_F(SigningHTTPClientTest, ReadinessAndVersionGiveUpAfterFiveSeconds) {
  ScriptedAgent agent(dir_.path, {"--ready-delay", "8"});
  auto start = Clock::now();
  ServerReadiness r = client_->checkServerReady();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.message, "Server readiness check timed out");
  EXPECT_GE(took, 4.9);
  // The reply would take 8 s, so a result under 7 s shows that the client gave up and did not wait
  // for it. The version request afterwards still gets its answer: a timed-out check leaves the
  // client usable.
  EXPECT_LT(took, 7.0);
  EXPECT_EQ(client_->getServerVersion(), "scripted");
}

}  // namespace
}  // namespace zorv::ferrule
