/*
 * Builds a token from its stored configuration, opens sessions on it and passes sign requests to
 * HTTPSigningHelper. TokenDriver makes the Token and fills its keychain, the Token decodes the
 * configuration data and makes TokenSessions, and a session answers which algorithms it takes and
 * signs. SignData first waits on the SyncCoordinator, then checks the key's type, then calls the
 * helper. Failures reach the host as bare token error codes, while the details go to two logs kept
 * side by side, the file log and the system log.
 */
#include "zorvcard/token_driver.h"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "common/encoding.h"
#include "ferrule/constants.h"
#include "ferrule/data_hash_extension.h"
#include "ferrule/logger.h"
#include "zorvcard/algorithm_mappings.h"

namespace zorv::zorvcard {
namespace {

namespace Constants = ferrule::Constants;
constexpr auto kModule = ferrule::Logger::Module::tokenSession;
// The character takes three bytes in UTF-8, so it is appended as a string 47 times, 141 bytes in
// all; a single char could not hold it.
const std::string kLogSeparator = [] {
  std::string s;
  for (int i = 0; i < 47; ++i) s += "═";
  return s;
}();

ferrule::Logger& fileLog() { return *ferrule::Logger::shared(); }

platform::syslog::SystemLog systemLog(std::string_view category) {
  return platform::syslog::SystemLog(std::string(Constants::tokenID), std::string(category));
}

ctk::TokenError bare(ctk::TokenErrorCode code) { return ctk::TokenError::Of(code); }

}  // namespace

// An agent that cannot be reached counts as a missing token, one that answers late or unreadably
// as a communication error. The return after the switch covers a value outside the listed kinds.
ctk::TokenErrorCode mapSigningHTTPErrorToTKError(const ferrule::SigningHTTPError& error) {
  using K = ferrule::SigningHTTPError::Kind;
  switch (error.kind()) {
    case K::connectionFailed:
    case K::serverNotAvailable:
      return ctk::TokenErrorCode::kTokenNotFound;
    case K::signingFailed:
      return ctk::TokenErrorCode::kCorruptedData;
    case K::invalidURL:
      return ctk::TokenErrorCode::kBadParameter;
    case K::timeout:
    case K::invalidResponse:
      return ctk::TokenErrorCode::kCommunicationError;
  }
  return ctk::TokenErrorCode::kCommunicationError;
}

ctk::TokenErrorCode mapHTTPSigningErrorToTKError(const HTTPSigningError& error) {
  using K = HTTPSigningError::Kind;
  switch (error.kind()) {
    case K::backgroundAgentNotRunning:
      return ctk::TokenErrorCode::kTokenNotFound;
    case K::unsupportedAlgorithm:
      return ctk::TokenErrorCode::kBadParameter;
    case K::operationFailed:
      return ctk::TokenErrorCode::kCommunicationError;
    case K::httpError:
      // The client's own error decides when there is one: a failed connection becomes
      // kTokenNotFound, a timeout kCommunicationError.
      return error.clientError() ? mapSigningHTTPErrorToTKError(*error.clientError())
                                 : ctk::TokenErrorCode::kCommunicationError;
  }
  return ctk::TokenErrorCode::kCommunicationError;
}

// --- TokenDriver

TokenDriver::TokenDriver() : logger_(systemLog(Constants::LogCategories::driver)) {}

// Returns no error of its own: unreadable keychain items become an empty list, missing
// configuration data is only logged, and the token is made either way.
ctk::TokenResult<std::unique_ptr<ctk::Token>> TokenDriver::TokenForConfiguration(
    const ctk::TokenConfiguration& configuration) {
  auto items = configuration.KeychainItems();
  std::vector<ctk::KeychainItem> list = items.ok() ? std::move(*items) : std::vector<ctk::KeychainItem>{};
  logger_.info("📝 Creating token for instanceID: " + configuration.InstanceId());
  logger_.info(fmt::format("📦 Token has {} keychain items", list.size()));
  auto data = configuration.ConfigurationData();
  // Two layers are tested: the read can fail, or succeed and find nothing stored. Both end in the
  // same log line.
  if (data.ok() && data->has_value()) {
    logger_.info("✅ configurationData present (contains dylib path)");
  } else {
    logger_.error("⚠️ No configurationData - CTK extension may fail to sign");
  }
  auto token = std::make_unique<Token>(*this, configuration);
  // Taken before the list is moved into the keychain, after which its size can no longer be relied
  // on.
  const std::size_t count = list.size();
  // What the agent wrote is what applications see.
  token->Keychain().FillWithItems(std::move(list));
  logger_.info(fmt::format("✅ Token created with {} items", count));
  // Turns the pointer to the derived class into the base pointer that the result type carries;
  // ownership goes to the caller.
  return std::unique_ptr<ctk::Token>(std::move(token));
}

// --- Token

Token::Token(ctk::TokenDriver& driver, const ctk::TokenConfiguration& configuration)
    : ctk::Token(driver, configuration), logger_(systemLog(Constants::LogCategories::token)) {
  logger_.info("🎫 Token initializing...");
  auto data = configuration.ConfigurationData();
  if (!data.ok() || !data->has_value()) {
    logger_.error("⚠️ No configurationData provided - dylib path unknown");
  } else {
    // A decoding failure ends here: it is logged, extensionConfig_ stays empty and the token is
    // still usable, since SignData does not read it.
    try {
      extensionConfig_ = ferrule::ExtensionConfiguration::from(**data);
      logger_.info("✅ Configuration loaded from configurationData");
      logger_.debug("   Dylib path: " + extensionConfig_->dylibPath);
    } catch (const std::exception& e) {
      logger_.error(std::string("⚠️ Failed to decode configurationData: ") + e.what());
    }
  }
  logger_.info("✅ Token initialized: " + configuration.InstanceId());
}

ctk::TokenResult<std::unique_ptr<ctk::TokenSession>> Token::CreateSession() {
  logger_.info("📝 Creating token session");
  auto session = std::make_unique<TokenSession>(*this);
  logger_.info("✅ Token session created");
  return std::unique_ptr<ctk::TokenSession>(std::move(session));
}

// --- TokenSession

TokenSession::TokenSession(ctk::Token& token, ferrule::SigningHTTPClient* client, SyncCoordinator* coordinator)
    : ctk::TokenSession(token),
      logger_(systemLog(Constants::LogCategories::session)),
      client_(client),
      syncCoordinator_(coordinator != nullptr ? *coordinator : SyncCoordinator::shared()) {
  // By now the coordinator is chosen, so the shared one is created with the first session that
  // uses it and not with the first signature. The choice of HTTP client waits for signingHelper().
  fileLog().info("TokenSession initialized (HTTP mode)", kModule);
  logger_.info("🔐 Token Session initialized (HTTP mode)");
}

// Makes the helper on first use and returns the same one afterwards. call_once lets signatures
// running at the same time share it; if construction throws, the flag stays unset and the next
// call tries again.
HTTPSigningHelper& TokenSession::signingHelper() {
  std::call_once(helperOnce_, [this] {
    signingHelper_ = std::make_unique<HTTPSigningHelper>(client_ != nullptr ? *client_
                                                                            : ferrule::SigningHTTPClient::shared());
  });
  return *signingHelper_;
}

ctk::TokenResult<std::unique_ptr<ctk::TokenAuthOperation>> TokenSession::BeginAuth(ctk::TokenOperation op,
                                                                                  const ctk::Constraint& constraint) {
  fileLog().info("beginAuthFor() - Operation: " + std::string(ctk::OperationName(op)), kModule);
  fileLog().debug("  Constraint: " + ctk::ConstraintText(constraint), kModule);
  logger_.info("🔐 Authentication requested for operation: " + std::string(ctk::OperationName(op)));
  fileLog().debug("  Returning TokenAuthOperation (no PIN required)", kModule);
  // The plain base operation is the answer for whatever operation and constraint come in; both are
  // only logged.
  return std::make_unique<ctk::TokenAuthOperation>();
}

bool TokenSession::Supports(ctk::TokenOperation op, const ctk::ObjectId& key, const ctk::KeyAlgorithm& algorithm) {
  auto& log = fileLog();
  log.info("supports() - Operation: " + std::string(ctk::OperationName(op)) + ", KeyID: " + ctk::ObjectIdText(key) +
               ", Algorithm: " + algorithm.Description(),
           kModule);
  // Turned down before the algorithm is looked at, so decryption or key exchange fails here even
  // with a known RSA algorithm.
  if (op != ctk::TokenOperation::kSignData) {
    log.info("  ✗ Unsupported operation type: " + std::string(ctk::OperationName(op)), kModule);
    return false;
  }
  // One accepted algorithm is enough for a family. All three families are worked out first because
  // the label below needs to know which of them matched.
  auto any = [&](SignatureFamily family) {
    for (auto a : familyAlgorithms(family)) {
      if (algorithm.SupportsAlgorithm(a)) return true;
    }
    return false;
  };
  const bool pkcs1 = any(SignatureFamily::rsaPkcs1);
  const bool pss = any(SignatureFamily::rsaPss);
  const bool ecdsa = any(SignatureFamily::ecdsa);
  if (!pkcs1 && !pss && !ecdsa) {
    log.info("  ✗ Unsupported algorithm: " + algorithm.Description(), kModule);
    return false;
  }
  // PSS is tested first, so an algorithm matching both RSA families is logged as RSA-PSS. The
  // label feeds the logs only; the answer is true in each case.
  const std::string label = pss ? "RSA-PSS" : pkcs1 ? "RSA-PKCS1" : "ECDSA";
  log.info("  ✓ Supports " + label + " algorithm", kModule);
  logger_.info("✅ Supports " + label + " algorithm");
  return true;
}

ctk::TokenResult<Bytes> TokenSession::SignData(std::span<const std::uint8_t> data, const ctk::ObjectId& key,
                                               const ctk::KeyAlgorithm& algorithm) {
  auto& log = fileLog();
  log.info("sign() - STARTING (HTTP mode)", kModule);
  log.info(kLogSeparator, kModule);
  log.info("  Step 0: Checking sync state...", kModule);
  // Blocks the calling thread, and comes before the key check, so a request with an unusable key
  // waits too. A false answer changes only what is logged.
  if (!syncCoordinator_.waitForSyncCompletion(Constants::Notifications::syncWaitTimeout)) {
    log.warning("  ⚠ Sync wait timed out, proceeding with best-effort signing", kModule);
    logger_.info("⚠️ Sync wait timed out, proceeding with signing anyway");
  }

  // An object id can hold several types, but only a string can name a credential. get_if gives
  // null for the others instead of throwing, so the host gets kBadParameter.
  const auto* credentialID = std::get_if<std::string>(&key);
  if (credentialID == nullptr) {
    log.error("  ✗ Invalid keyObjectID type: " + std::string(ctk::ObjectIdTypeName(key)), kModule);
    logger_.error("❌ Invalid keyObjectID type");
    return bare(ctk::TokenErrorCode::kBadParameter);
  }

  const std::string base64 = Base64Encode(data);
  log.info("  Step 1: Signing request received", kModule);
  log.info("    Credential ID: " + *credentialID, kModule);
  // A 32-byte digest makes 44 base64 characters and shows whole; a 64-byte one makes 88 and is cut
  // to 50. substr accepts the shorter text, and the dots follow either way.
  log.info("    Hash (base64): " + base64.substr(0, 50) + "...", kModule);
  log.info(fmt::format("    Data size: {} bytes", data.size()), kModule);
  log.info("    Algorithm: " + algorithm.Description(), kModule);

  logger_.info("🖊️ Signing request (HTTP):");
  logger_.info("   Credential ID: " + *credentialID);
  // For the message algorithms the data is the whole document: the system
  // log, which other programs of the user read, gets its size and digest.
  logger_.info(fmt::format("   Hash (base64): {} bytes, SHA-256 {}", data.size(), ferrule::sha256HexString(data)));
  logger_.info("   Algorithm: " + algorithm.Description());
  logger_.info(fmt::format("   Data size: {} bytes", data.size()));

  log.info("  Step 2: Calling HTTPSigningHelper.sign()...", kModule);
  try {
    // Creating the helper is inside the try as well, so a failure there also becomes an error
    // code.
    std::vector<std::uint8_t> signature = signingHelper().sign(data, *credentialID, algorithm);
    log.info("  Step 3: Signing complete", kModule);
    log.info(fmt::format("  ✓ Signature size: {} bytes", signature.size()), kModule);
    log.info(kLogSeparator, kModule);
    logger_.info(fmt::format("✅ HTTP Signing successful, signature size: {} bytes", signature.size()));
    return Bytes(signature.begin(), signature.end());
  } catch (const HTTPSigningError& e) {
    // This handler has to stand before the std::exception one, its base class; otherwise the kind
    // would be lost and each failure would come out as kCommunicationError.
    log.error("  ✗ HTTP signing failed: " + e.errorDescription(), kModule);
    log.info(kLogSeparator, kModule);
    logger_.error("❌ HTTP signing failed: " + e.errorDescription());
    return bare(mapHTTPSigningErrorToTKError(e));
  } catch (const std::exception& e) {
    log.error(std::string("  ✗ Signing failed: ") + e.what(), kModule);
    log.info(kLogSeparator, kModule);
    logger_.error(std::string("❌ Signing failed: ") + e.what());
    // An exception of another type has no kind to map, so it gets the general code.
    return bare(ctk::TokenErrorCode::kCommunicationError);
  }
}

}  // namespace zorv::zorvcard
