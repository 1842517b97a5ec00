// A token plug-in for the host's tests. It writes every call it gets to
// the log file that its configuration data names ({"log": PATH}) and
// answers by its key identifiers:
//   "throw"     the session throws
//   "error:N"   the session fails with code N of the token domain
//   other text  SignData answers "signed:<key>:<target>:<hex data>",
//               DecryptData the bytes reversed
//   not a text  -8, as a session that only knows text keys
// Supports: sign when the request supports RSA PKCS#1 v1.5 or ECDSA over a
// SHA-256 digest, decrypt when it supports OAEP with SHA-256.
// Configuration data {"fail_token": N} makes TokenForConfiguration fail.
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/ctk/plugin.h"

#ifndef TEST_CLASS_ID
// A build may define another id beforehand, which lets the same source yield a plug-in that serves
// a different driver.
#define TEST_CLASS_ID "org.zorv.test.token"
#endif

namespace {

using namespace zorv::platform::ctk;

class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)) {}
  // The file is opened in append mode and closed again for each line. A line is thus readable as
  // soon as the call returns, and lines from earlier tokens are kept. With an empty path nothing
  // is written.
  void Write(const std::string& line) const {
    if (path_.empty()) return;
    std::ofstream(path_, std::ios::app) << line << "\n";
  }

 private:
  std::string path_;
};

// Sessions call this after logging and before doing any work. An empty result means the key is an
// ordinary text id and the operation goes on.
std::optional<TokenError> KeyError(const ObjectId& key) {
  const auto* text = std::get_if<std::string>(&key);
  if (text == nullptr) return TokenError::Of(TokenErrorCode::kBadParameter);
  if (*text == "throw") throw std::runtime_error("plug-in failure on purpose");
  if (text->rfind("error:", 0) == 0) {
    TokenError e;
    // "error:" has six characters, so "error:-3" leaves "-3" and gives code -3. Text that is not a
    // number makes stoll throw, which leaves the session as an exception just as "throw" does.
    e.code = std::stoll(text->substr(6));
    return e;
  }
  return std::nullopt;
}

class TestAuth : public TokenAuthOperation {
 public:
  TestAuth(const Log& log, bool deny) : log_(log), deny_(deny) {}
  // Denial shows up here and not in BeginAuth, so the host has to complete the operation before it
  // knows whether it may sign.
  std::optional<TokenError> Finish() override {
    log_.Write(deny_ ? "finish denied" : "finish");
    if (deny_) return TokenError::Of(TokenErrorCode::kAuthenticationFailed, "denied");
    return std::nullopt;
  }

 private:
  // This refers to the log owned by the token, reached through the session, so the token must
  // outlive its sessions and their authentication operations.
  const Log& log_;
  bool deny_;
};

class TestSession : public TokenSession {
 public:
  TestSession(Token& token, const Log& log) : TokenSession(token), log_(log) {}

  TokenResult<std::unique_ptr<TokenAuthOperation>> BeginAuth(TokenOperation op, const Constraint& c) override {
    log_.Write("beginAuth " + std::string(OperationName(op)) + " " + ConstraintText(c));
    // Only the text "deny" leads to a refusal; other constraints, such as "NONE", pass.
    bool deny = std::holds_alternative<std::string>(c) && std::get<std::string>(c) == "deny";
    return std::unique_ptr<TokenAuthOperation>(new TestAuth(log_, deny));
  }

  // The key is logged but plays no part in the answer, which depends on the operation and the
  // algorithm alone.
  bool Supports(TokenOperation op, const ObjectId& key, const KeyAlgorithm& alg) override {
    log_.Write("supports " + std::string(OperationName(op)) + " " + ObjectIdText(key) + " " + alg.Description());
    if (op == TokenOperation::kSignData) {
      return alg.SupportsAlgorithm(SystemAlgorithm::kRSASignatureDigestPKCS1v15SHA256) ||
             alg.SupportsAlgorithm(SystemAlgorithm::kECDSASignatureDigestX962SHA256);
    }
    if (op == TokenOperation::kDecryptData) return alg.SupportsAlgorithm(SystemAlgorithm::kRSAEncryptionOAEPSHA256);
    return false;
  }

  TokenResult<zorv::Bytes> SignData(std::span<const std::uint8_t> data, const ObjectId& key,
                                    const KeyAlgorithm& alg) override {
    // Logging comes first so that a call that fails or throws still leaves its line. The algorithm
    // is not checked here, which is what lets a caller that skips Supports get a result.
    log_.Write("sign " + ObjectIdText(key) + " " + alg.Description());
    if (auto e = KeyError(key)) return *e;
    // For key "cred-1" and the bytes ca fe, the output starts with "signed:cred-1:" and ends with
    // ":cafe", so a test can see that key, algorithm and data all arrived unchanged.
    std::string out = "signed:" + ObjectIdText(key) + ":" + std::string(AlgorithmName(alg.Target())) + ":" +
                      zorv::HexLower(data);
    return zorv::ToBytes(out);
  }

  TokenResult<zorv::Bytes> DecryptData(std::span<const std::uint8_t> data, const ObjectId& key,
                                       const KeyAlgorithm& alg) override {
    log_.Write("decrypt " + ObjectIdText(key) + " " + alg.Description());
    if (auto e = KeyError(key)) return *e;
    // Reversal is easy to predict and differs from the input: 1, 2, 3 becomes 3, 2, 1.
    return zorv::Bytes(data.rbegin(), data.rend());
  }

 private:
  const Log& log_;
};

class TestToken : public Token {
 public:
  TestToken(TokenDriver& driver, const TokenConfiguration& config, std::string log)
      : Token(driver, config), log_(std::move(log)) {}
  TokenResult<std::unique_ptr<TokenSession>> CreateSession() override {
    log_.Write("createSession");
    return std::unique_ptr<TokenSession>(new TestSession(*this, log_));
  }

 private:
  // The token holds the log by value, and sessions borrow it by reference.
  Log log_;
};

class TestDriver : public TokenDriver {
 public:
  TokenResult<std::unique_ptr<Token>> TokenForConfiguration(const TokenConfiguration& config) override {
    std::string log;
    std::optional<std::int64_t> fail;
    auto data = config.ConfigurationData();
    if (data.ok() && data->has_value()) {
      // With exceptions turned off, text that is not JSON gives a discarded value. is_object is
      // then false, so the token is created without a log and without a forced failure.
      auto j = nlohmann::json::parse(zorv::ToString(**data), nullptr, false);
      if (j.is_object() && j.contains("log")) log = j["log"].get<std::string>();
      if (j.is_object() && j.contains("fail_token")) fail = j["fail_token"].get<std::int64_t>();
    }
    // The call is logged before the forced failure is returned, so a refused token still leaves a
    // trace.
    Log(log).Write("tokenForConfiguration " + config.InstanceId());
    if (fail) {
      TokenError e;
      e.code = *fail;
      return e;
    }
    auto token = std::make_unique<TestToken>(*this, config, log);
    auto items = config.KeychainItems();
    // The items are copied from the configuration once, at creation, so later changes in the store
    // do not reach this token. If they cannot be read, the token is returned with nothing filled
    // in.
    if (items.ok()) token->Keychain().FillWithItems(std::move(*items));
    return std::unique_ptr<Token>(std::move(token));
  }
};

}  // namespace

#if defined(TEST_PLUGIN_NO_ENTRY)
// This build exports a function under another name, so the library loads but the lookup of
// zorv_ctk_plugin fails.
extern "C" __attribute__((visibility("default"))) int zorv_ctk_not_a_plugin(void) { return 0; }
#elif defined(TEST_PLUGIN_INTERFACE_VERSION)
extern "C" __attribute__((visibility("default"))) const PluginDescriptor* zorv_ctk_plugin(void) {
  // The descriptor is static because its address is handed out and must stay valid after the
  // function returns. Only the version is overridden; layout, class id and factory are filled in
  // as usual.
  static const PluginDescriptor d{TEST_PLUGIN_INTERFACE_VERSION, kPluginLayout, TEST_CLASS_ID,
                                  []() -> TokenDriver* { return new TestDriver(); }};
  return &d;
}
#else
ZORV_CTK_PLUGIN(TEST_CLASS_ID, TestDriver)
#endif
