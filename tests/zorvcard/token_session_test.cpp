// The algorithm table, the support check, the signing helper's order and
// the error codes, with an agent client that answers as each case needs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "platform/ctk/store.h"
#include "platform/syslog/system_log.h"
#include "support/temp_dir.h"
#include "zorvcard/algorithm_mappings.h"
#include "zorvcard/http_signing_helper.h"
#include "zorvcard/sync_coordinator.h"
#include "zorvcard/token_driver.h"

namespace zorv::zorvcard {
namespace {

using A = ctk::SystemAlgorithm;
using ctk::KeyAlgorithm;
using ctk::TokenErrorCode;
using ctk::TokenOperation;
using ferrule::SigningHTTPError;

// What the agent client answers; counts what it was asked.
class FakeClient : public ferrule::SigningHTTPClient {
 public:
  // Ready by default, so a test that cares about signing alone needs no setup.
  ferrule::ServerReadiness readiness{true, std::nullopt};
  // Takes precedence over throwOther, because sign() checks it first.
  std::optional<SigningHTTPError> failure;
  bool throwOther = false;
  // Holds a zero and a 255, which would be cut or changed if the signature were handled as text on
  // the way back.
  std::vector<std::uint8_t> signature{1, 2, 3, 0, 255};
  // Atomic, so calls made from a thread other than the test's own are counted without a data race.
  std::atomic<int> readyCalls{0};
  std::atomic<int> signCalls{0};
  std::string lastAlgorithm;
  // An owned copy. The span given to sign() refers to the caller's memory, which may be gone when
  // the test compares the bytes.
  std::vector<std::uint8_t> lastData;

  ferrule::ServerReadiness checkServerReady() override {
    ++readyCalls;
    return readiness;
  }
  // Records the call before it decides whether to throw, so a failing request still shows up in
  // signCalls and in the last values. The credential argument is not kept.
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> digest, const std::string&,
                                 const std::string& algorithmOID) override {
    ++signCalls;
    lastAlgorithm = algorithmOID;
    lastData.assign(digest.begin(), digest.end());
    if (failure) throw *failure;
    // An exception type other than SigningHTTPError, for the path that handles failures the
    // client's own error type does not describe.
    if (throwOther) throw std::runtime_error("serialiser failed");
    return signature;
  }
};

// The expected table is written out in full, so a row that is added, dropped, renamed or moved
// makes the test fail.
TEST(AlgorithmMappings, TheTwentyTwoRowsInOrder) {
  const std::vector<std::pair<A, std::string_view>> want = {
      {A::kRSASignatureDigestPKCS1v15SHA256, "sha256"},
      {A::kRSASignatureDigestPKCS1v15SHA384, "sha384"},
      {A::kRSASignatureDigestPKCS1v15SHA512, "sha512"},
      {A::kRSASignatureDigestPKCS1v15SHA1, "sha1"},
      {A::kRSASignatureMessagePKCS1v15SHA256, "sha256-message"},
      {A::kRSASignatureMessagePKCS1v15SHA384, "sha384-message"},
      {A::kRSASignatureMessagePKCS1v15SHA512, "sha512-message"},
      {A::kRSASignatureMessagePKCS1v15SHA1, "sha1-message"},
      {A::kRSASignatureDigestPSSSHA256, "rsa-pss-sha256"},
      {A::kRSASignatureDigestPSSSHA384, "rsa-pss-sha384"},
      {A::kRSASignatureDigestPSSSHA512, "rsa-pss-sha512"},
      {A::kRSASignatureMessagePSSSHA256, "rsa-pss-sha256-message"},
      {A::kRSASignatureMessagePSSSHA384, "rsa-pss-sha384-message"},
      {A::kRSASignatureMessagePSSSHA512, "rsa-pss-sha512-message"},
      {A::kECDSASignatureDigestX962SHA256, "ecdsa-sha256"},
      {A::kECDSASignatureDigestX962SHA384, "ecdsa-sha384"},
      {A::kECDSASignatureDigestX962SHA512, "ecdsa-sha512"},
      {A::kECDSASignatureDigestX962SHA1, "ecdsa-sha1"},
      {A::kECDSASignatureMessageX962SHA256, "ecdsa-sha256-message"},
      {A::kECDSASignatureMessageX962SHA384, "ecdsa-sha384-message"},
      {A::kECDSASignatureMessageX962SHA512, "ecdsa-sha512-message"},
      {A::kECDSASignatureMessageX962SHA1, "ecdsa-sha1-message"},
  };
  auto rows = algorithmMappings();
  // Fatal, because the loop below indexes rows by the length of want and would read past the end
  // of a shorter table.
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(ctk::AlgorithmName(want[i].first));
    EXPECT_EQ(rows[i].algorithm, want[i].first);
    EXPECT_EQ(rows[i].agentName, want[i].second);
    // The target alone names its row; what a converted request came from
    // (here every other row) never does.
    std::vector<A> others;
    // Collects the other 21 algorithms as the origins of the request. If the lookup searched the
    // origins as well as the target, it could return the name of a different row.
    for (const auto& r : rows) {
      if (r.algorithm != want[i].first) others.push_back(r.algorithm);
    }
    EXPECT_EQ(agentAlgorithmName(KeyAlgorithm(want[i].first, others)), want[i].second);
  }
  // A message request converted from a digest one, and the reverse: the
  // data is formed for the target.
  EXPECT_EQ(agentAlgorithmName(KeyAlgorithm(A::kRSASignatureMessagePKCS1v15SHA256, {A::kRSASignatureDigestPKCS1v15SHA256})),
            "sha256-message");
  // Target and origin differ in form alone here. The name must be the plain digest one, because a
  // name ending in "-message" would have the agent hash a digest again.
  EXPECT_EQ(agentAlgorithmName(KeyAlgorithm(A::kECDSASignatureDigestX962SHA384, {A::kECDSASignatureMessageX962SHA384})),
            "ecdsa-sha384");
  // These targets have no row, while the origin passed with them would map to "sha256". The result
  // must be empty and not fall back to the origin, or the agent would be asked for a signature of
  // another kind.
  for (A a : {A::kRSASignatureDigestPKCS1v15SHA224, A::kRSASignatureDigestPSSSHA1, A::kECDSASignatureMessageX962SHA224,
              A::kRSAEncryptionOAEPSHA256}) {
    EXPECT_EQ(agentAlgorithmName(KeyAlgorithm(a, {A::kRSASignatureDigestPKCS1v15SHA256})), std::nullopt)
        << ctk::AlgorithmName(a);
  }
}

// Builds the chain a session needs: a store on disk, a registered driver, a token configuration,
// the token made from it, and the session on top. The client is the fake one, so the tests choose
// what the agent answers.
class SessionTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes the framework skip the test body, so the tests may use session_
  // without a null check.
  void SetUp() override {
    setenv("HOME", home_.path.c_str(), 1);
    // Installed before the driver and the session are used, so their log lines land in the sink as
    // well.
    platform::syslog::setSinkForTesting(sink_);
    auto store = ctk::ConfigurationStore::Open(home_.path + "/store");
    ASSERT_TRUE(store.ok());
    // The driver has to be registered before it can be looked up by the same identifier.
    ASSERT_TRUE(store->RegisterDriver("com.velkor.zorv.zorvagent.token", std::nullopt).ok());
    auto driver = store->Driver("com.velkor.zorv.zorvagent.token");
    // The lookup has two layers, a result and an optional inside it. A lookup that worked but
    // found no driver is therefore also a failure.
    ASSERT_TRUE(driver.ok() && driver->has_value());
    auto config = (*driver)->AddTokenConfiguration("ZORV-TOKEN-001");
    ASSERT_TRUE(config.ok());
    auto token = driver_.TokenForConfiguration(*config);
    ASSERT_TRUE(token.ok());
    token_ = std::move(*token);
    // The session is given the token by dereference and the client and coordinator by address. The
    // fixture keeps ownership, and these objects have to stay alive as long as the session is
    // used.
    session_ = std::make_unique<TokenSession>(*token_, &client_, &coordinator());
    // Known idle: signatures go on at once.
    coordinator().handleSyncStateChanged(std::string(R"({"status":"idle"})"));
  }
  // Takes the sink out of the process-wide logging hook, so log lines written between tests don't
  // go to a finished fixture's sink.
  void TearDown() override { platform::syslog::setSinkForTesting(nullptr); }

  // Told its state by the test; made once per process.
  static SyncCoordinator& coordinator() {
    // Allocated once and not deleted, so it outlives each fixture whose session points to it. Its
    // state carries over from test to test, which is why SetUp reports idle each time.
    static SyncCoordinator* c = new SyncCoordinator();
    return *c;
  }

  // A substring search over the captured entries, so callers can pass part of a message. Entries
  // from earlier steps count too, unless the sink was cleared.
  bool SystemLogHas(std::string_view text) {
    for (const auto& e : sink_->entries()) {
      if (e.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir home_;
  std::shared_ptr<platform::syslog::MemorySink> sink_ = std::make_shared<platform::syslog::MemorySink>();
  TokenDriver driver_;
  std::unique_ptr<ctk::Token> token_;
  FakeClient client_;
  // Declared last and so destroyed first, before the client and the token it was built on.
  std::unique_ptr<TokenSession> session_;
};

// The first loop pairs the other operations with an algorithm that is supported for signing, so
// the operation alone must cause the refusal.
TEST_F(SessionTest, SupportsSignDataWithTheTwentyTwoOnly) {
  for (auto op : {TokenOperation::kNone, TokenOperation::kReadData, TokenOperation::kDecryptData,
                  TokenOperation::kPerformKeyExchange}) {
    EXPECT_FALSE(session_->Supports(op, std::string("cred"), KeyAlgorithm(A::kRSASignatureDigestPKCS1v15SHA256)))
        << ctk::OperationName(op);
  }
  for (const auto& row : algorithmMappings()) {
    EXPECT_TRUE(session_->Supports(TokenOperation::kSignData, std::string("cred"), KeyAlgorithm(row.algorithm)))
        << ctk::AlgorithmName(row.algorithm);
  }
  // Covers a missing hash size, a missing PSS variant and an encryption algorithm. These must be
  // refused even though the operation is signing.
  for (A a : {A::kRSASignatureDigestPKCS1v15SHA224, A::kRSASignatureDigestPSSSHA1, A::kRSAEncryptionPKCS1}) {
    EXPECT_FALSE(session_->Supports(TokenOperation::kSignData, std::string("cred"), KeyAlgorithm(a)))
        << ctk::AlgorithmName(a);
  }
  // A number or bytes as key get the same answer: the key is not looked at.
  EXPECT_TRUE(session_->Supports(TokenOperation::kSignData, std::int64_t{7}, KeyAlgorithm(A::kECDSASignatureDigestX962SHA1)));
}

// Unlike the agent name, the label also takes the request's origins into account. A PKCS#1 target
// converted from PSS is labelled RSA-PSS, and an ECDSA target converted from PKCS#1 is labelled
// RSA-PKCS1. The label shows up in the log line; each of these requests is supported.
TEST_F(SessionTest, TheSupportLabelPrefersPssThenPkcs1) {
  struct Case {
    KeyAlgorithm algorithm;
    std::string label;
  };
  const std::vector<Case> cases = {
      {KeyAlgorithm(A::kRSASignatureDigestPKCS1v15SHA256, {A::kRSASignatureDigestPSSSHA256}), "RSA-PSS"},
      {KeyAlgorithm(A::kRSASignatureMessagePKCS1v15SHA256), "RSA-PKCS1"},
      {KeyAlgorithm(A::kECDSASignatureMessageX962SHA512, {A::kRSASignatureDigestPKCS1v15SHA1}), "RSA-PKCS1"},
      {KeyAlgorithm(A::kECDSASignatureDigestX962SHA256), "ECDSA"},
  };
  for (const auto& c : cases) {
    // Cleared for each case because two neighbouring cases expect the same label. A line left from
    // the first would let the second pass.
    sink_->clear();
    EXPECT_TRUE(session_->Supports(TokenOperation::kSignData, std::string("cred"), c.algorithm));
    EXPECT_TRUE(SystemLogHas("✅ Supports " + c.label + " algorithm")) << c.algorithm.Description();
  }
}

TEST_F(SessionTest, SignReturnsTheAgentsBytesAndSendsTheDataUnchanged) {
  // This text is 38 bytes long, the number expected in the log line at the end. Changing the text
  // means changing that number.
  const Bytes data = ToBytes("the whole message, hashed by the agent");
  auto r = session_->SignData(data, std::string("cred-1"), KeyAlgorithm(A::kRSASignatureMessagePSSSHA384));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The zero and 255 bytes must come back unchanged, with nothing cut or re-encoded.
  EXPECT_EQ(*r, Bytes(client_.signature.begin(), client_.signature.end()));
  EXPECT_EQ(client_.lastAlgorithm, "rsa-pss-sha384-message");
  // A message algorithm leaves the hashing to the agent, so the client has to receive the full
  // input. A digest computed on this side would be hashed a second time.
  EXPECT_EQ(client_.lastData, std::vector<std::uint8_t>(data.begin(), data.end()));
  // The system log names the data by size and digest only.
  EXPECT_FALSE(SystemLogHas(Base64Encode(data)));
  EXPECT_TRUE(SystemLogHas("   Hash (base64): 38 bytes, SHA-256 "));
}

// Each row sets up one failure and states both the code the caller sees and whether the agent was
// asked to sign. Together they fix the order of the checks: readiness comes before the algorithm
// lookup, and both come before the signing call.
TEST_F(SessionTest, FailuresBecomeBareTokenErrorCodes) {
  struct Case {
    std::string name;
    ctk::ObjectId key;
    KeyAlgorithm algorithm;
    ferrule::ServerReadiness readiness;
    std::optional<SigningHTTPError> failure;
    bool throwOther;
    TokenErrorCode code;
    // Zero means the request was refused before it reached sign(). One means the agent was asked
    // once and the call was not repeated after the failure.
    int signCalls;
  };
  const KeyAlgorithm sha256(A::kRSASignatureDigestPKCS1v15SHA256);
  // Has no row in the algorithm table. It is used once with the agent up and once with it down, to
  // show which check answers first.
  const KeyAlgorithm sha224(A::kRSASignatureDigestPKCS1v15SHA224);
  const ferrule::ServerReadiness up{true, std::nullopt};
  const ferrule::ServerReadiness down{false, std::nullopt};
  const std::vector<Case> cases = {
      {"number key", std::int64_t{42}, sha256, up, std::nullopt, false, TokenErrorCode::kBadParameter, 0},
      {"bytes key", Bytes{1, 2}, sha256, up, std::nullopt, false, TokenErrorCode::kBadParameter, 0},
      {"agent not ready", std::string("c"), sha256, down, std::nullopt, false, TokenErrorCode::kTokenNotFound, 0},
      {"not ready wins over the algorithm", std::string("c"), sha224, down, std::nullopt, false,
       TokenErrorCode::kTokenNotFound, 0},
      {"unsupported algorithm", std::string("c"), sha224, up, std::nullopt, false, TokenErrorCode::kBadParameter, 0},
      {"connection failed", std::string("c"), sha256, up, SigningHTTPError::connectionFailed("refused"), false,
       TokenErrorCode::kTokenNotFound, 1},
      {"server not available", std::string("c"), sha256, up, SigningHTTPError::serverNotAvailable("x"), false,
       TokenErrorCode::kTokenNotFound, 1},
      {"agent error reply", std::string("c"), sha256, up, SigningHTTPError::signingFailed("no", "0x6", 500), false,
       TokenErrorCode::kCorruptedData, 1},
      {"invalid URL", std::string("c"), sha256, up, SigningHTTPError::invalidURL("u"), false,
       TokenErrorCode::kBadParameter, 1},
      {"timeout", std::string("c"), sha256, up, SigningHTTPError::timeout(), false,
       TokenErrorCode::kCommunicationError, 1},
      {"invalid response", std::string("c"), sha256, up, SigningHTTPError::invalidResponse(), false,
       TokenErrorCode::kCommunicationError, 1},
      {"another error", std::string("c"), sha256, up, std::nullopt, true, TokenErrorCode::kCommunicationError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_.readiness = c.readiness;
    client_.failure = c.failure;
    client_.throwOther = c.throwOther;
    // The client is shared by the cases, so the counter is reset to measure this call alone.
    client_.signCalls = 0;
    // 32 bytes is the length of a SHA-256 digest, so the size of the input is not the cause of a
    // failure.
    auto r = session_->SignData(Bytes(32, 1), c.key, c.algorithm);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ctk::TokenError::Of(c.code));
    // The agent's own words, such as "refused" or "no", must not reach the caller through the
    // token error. The code is the whole answer.
    EXPECT_TRUE(r.error().description.empty());
    EXPECT_EQ(client_.signCalls.load(), c.signCalls);
  }
  // The session stays usable.
  client_.readiness = up;
  // The fake keeps the settings of the last case, so they are undone before the session is tried
  // again.
  client_.failure.reset();
  client_.throwOther = false;
  EXPECT_TRUE(session_->SignData(Bytes(32, 1), std::string("c"), sha256).ok());
}

// Covers the text forms of the context and of the errors built on it, and the JSON form of the
// context.
TEST(HTTPSigningError, TextsAndContext) {
  ErrorContext context{"c-1", "sha256", "2025-03-01T09:30:00Z", std::nullopt, 500, std::nullopt};
  // Optional fields without a value are left out of the text, with no placeholder.
  EXPECT_EQ(context.debugDescription(), "[credentialID=c-1, algorithm=sha256, timestamp=2025-03-01T09:30:00Z, httpStatus=500]");
  context.pkcs11Code = "0x6";
  context.attemptNumber = 2;
  // The position in the text is fixed and does not follow the order of assignment: the PKCS#11
  // code goes before the HTTP status, and the attempt number comes last.
  EXPECT_EQ(context.debugDescription(),
            "[credentialID=c-1, algorithm=sha256, timestamp=2025-03-01T09:30:00Z, pkcs11Code=0x6, httpStatus=500, "
            "attempt=2]");
  // Comparing the debug texts covers the three required fields and the three optional ones at
  // once, since each of them is set by now.
  ErrorContext back = ErrorContext::fromJson(context.toJson());
  EXPECT_EQ(back.debugDescription(), context.debugDescription());
  ErrorContext bare{"c-1", "sha256", "2025-03-01T09:30:00Z", std::nullopt, std::nullopt, std::nullopt};
  // Three keys, because empty optional fields are omitted from the object and not written as null.
  EXPECT_EQ(bare.toJson().size(), 3u);
  const auto partial = nlohmann::json::parse(R"({"credentialID":"c","algorithm":"a"})");
  // The timestamp is missing here. A required field raises the JSON library's exception and is not
  // replaced by a default.
  EXPECT_THROW((void)ErrorContext::fromJson(partial), nlohmann::json::exception);

  const std::string t =
      ". The credential is invalid or the application is not active. Please check the application logs for more "
      "details.";
  // The HTTP form puts the context after the advice text, while the two forms below put it before.
  // Code that searches these messages depends on the exact order.
  EXPECT_EQ(HTTPSigningError::httpError(SigningHTTPError::timeout(), bare).errorDescription(),
            "HTTP error: Request timed out" + t + " " + bare.debugDescription());
  EXPECT_EQ(HTTPSigningError::operationFailed("sign", "boom", bare).errorDescription(),
            "Signing sign failed: boom " + bare.debugDescription() + t);
  EXPECT_EQ(HTTPSigningError::unsupportedAlgorithm("X", bare).errorDescription(),
            "Unsupported algorithm: X " + bare.debugDescription() + t);
  // This form prints the message it was given, with neither context nor advice added.
  EXPECT_EQ(HTTPSigningError::backgroundAgentNotRunning(std::string(kAgentNotRunningMessage)).errorDescription(),
            "Brightseal Vuroriz Signer Agent is not running. Please ensure the app is open.");
  // Made now, in the platform's ISO 8601 form.
  EXPECT_EQ(ErrorContext::make("c", "a").timestamp.size(), std::string("2025-03-01T09:30:00Z").size());
}

}  // namespace
}  // namespace zorv::zorvcard
