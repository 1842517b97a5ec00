/*
 * Has data signed by the background agent over HTTP and turns failures into HTTPSigningError. A
 * signing call first asks whether the agent is ready, then maps the system algorithm to the
 * agent's name, and then sends the request; each stage fails with a kind of its own. Apart from
 * the agent not running, these errors carry an ErrorContext with the credential, the algorithm and
 * the time, which goes into both the logs and the error text.
 */
#include "zorvcard/http_signing_helper.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/encoding.h"
#include "ferrule/constants.h"
#include "ferrule/extension_configuration.h"
#include "ferrule/logger.h"
#include "zorvcard/algorithm_mappings.h"

namespace zorv::zorvcard {
namespace {

constexpr auto kModule = ferrule::Logger::Module::tokenSession;
// Starts with a full stop because it is appended directly after the closing bracket of
// debugDescription.
constexpr std::string_view kEnding =
    ". The credential is invalid or the application is not active. Please check the application logs for more "
    "details.";

ferrule::Logger& fileLog() { return *ferrule::Logger::shared(); }

// The first eight hex digits of a fresh random UUID, in capitals.
std::string newHelperID() {
  std::uint8_t bytes[4] = {};
  // Four bytes make the eight digits. If no random bytes can be had, a fixed ID is used so that
  // construction still succeeds; the ID serves here to tell log lines apart, so a repeat does no
  // harm.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "00000000";
  return HexUpper(bytes);
}

}  // namespace

// The timestamp is taken during this call, so build the context where the failure is noticed. The
// values are positional and must follow the member order of the struct; the last one,
// attemptNumber, starts empty.
ErrorContext ErrorContext::make(std::string credentialID, std::string algorithm,
                                std::optional<std::string> pkcs11Code, std::optional<std::int64_t> httpStatus) {
  return ErrorContext{std::move(credentialID),
                      std::move(algorithm),
                      ferrule::iso8601String(zorv::Now()),
                      std::move(pkcs11Code),
                      httpStatus,
                      std::nullopt};
}

// Optional parts appear only when set. With a status of 503 and nothing else, the text ends in ",
// httpStatus=503]".
std::string ErrorContext::debugDescription() const {
  std::string s = "[credentialID=" + credentialID + ", algorithm=" + algorithm + ", timestamp=" + timestamp;
  if (pkcs11Code) s += ", pkcs11Code=" + *pkcs11Code;
  if (httpStatus) s += fmt::format(", httpStatus={}", *httpStatus);
  if (attemptNumber) s += fmt::format(", attempt={}", *attemptNumber);
  return s + "]";
}

// Unset optionals are left out and not written as null. fromJson relies on this, since it takes
// the presence of a key to mean that there is a value.
nlohmann::json ErrorContext::toJson() const {
  nlohmann::json j = {{"credentialID", credentialID}, {"algorithm", algorithm}, {"timestamp", timestamp}};
  if (pkcs11Code) j["pkcs11Code"] = *pkcs11Code;
  if (httpStatus) j["httpStatus"] = *httpStatus;
  if (attemptNumber) j["attemptNumber"] = *attemptNumber;
  return j;
}

// The three required keys throw when missing, and a value of the wrong type throws too, including
// a null under an optional key. Callers must expect exceptions from the JSON library.
ErrorContext ErrorContext::fromJson(const nlohmann::json& j) {
  ErrorContext c;
  c.credentialID = j.at("credentialID").get<std::string>();
  c.algorithm = j.at("algorithm").get<std::string>();
  c.timestamp = j.at("timestamp").get<std::string>();
  if (j.contains("pkcs11Code")) c.pkcs11Code = j.at("pkcs11Code").get<std::string>();
  if (j.contains("httpStatus")) c.httpStatus = j.at("httpStatus").get<std::int64_t>();
  if (j.contains("attemptNumber")) c.attemptNumber = j.at("attemptNumber").get<std::int64_t>();
  return c;
}

// The text is composed before error and context are moved into the result; after the moves both
// arguments are spent, so this order has to stay.
HTTPSigningError HTTPSigningError::httpError(ferrule::SigningHTTPError error, ErrorContext context) {
  HTTPSigningError e(Kind::httpError, "HTTP error: " + error.description() + " " + context.debugDescription());
  e.clientError_ = std::move(error);
  e.context_ = std::move(context);
  return e;
}

// The operation is put into the sentence as given: "sign" yields "Signing sign failed: ", followed
// by the cause, the context and the common ending.
HTTPSigningError HTTPSigningError::operationFailed(std::string operation, std::string underlying,
                                                   ErrorContext context) {
  HTTPSigningError e(Kind::operationFailed, "Signing " + operation + " failed: " + underlying + " " +
                                                context.debugDescription() + std::string(kEnding));
  e.context_ = std::move(context);
  return e;
}

HTTPSigningError HTTPSigningError::unsupportedAlgorithm(std::string algorithm, ErrorContext context) {
  HTTPSigningError e(Kind::unsupportedAlgorithm,
                     "Unsupported algorithm: " + algorithm + " " + context.debugDescription() + std::string(kEnding));
  e.context_ = std::move(context);
  return e;
}

// Takes the message unchanged and sets no context, since the agent was found absent before any
// request was made.
HTTPSigningError HTTPSigningError::backgroundAgentNotRunning(std::string message) {
  return HTTPSigningError(Kind::backgroundAgentNotRunning, std::move(message));
}

HTTPSigningHelper::HTTPSigningHelper(ferrule::SigningHTTPClient& client)
    : logger_(std::string(ferrule::Constants::tokenID), std::string(ferrule::Constants::LogCategories::pkcs11)),
      helperID_(newHelperID()),
      httpClient_(client) {
  // The ID in this line and in the destructor's lets a log reader match the start and end of one
  // helper's life.
  fileLog().info("HTTPSigningHelper[" + helperID_ + "] initialized", kModule);
  logger_.info("📚 Signing Helper[" + helperID_ + "] initialized (HTTP mode)");
}

HTTPSigningHelper::~HTTPSigningHelper() { fileLog().debug("HTTPSigningHelper[" + helperID_ + "] deallocated", kModule); }

// Gives a name or throws, so the caller never has to deal with an empty result. The context holds
// the system's description of the algorithm because no agent name exists for it.
std::string HTTPSigningHelper::mapAlgorithm(const platform::ctk::KeyAlgorithm& algorithm,
                                            const std::string& credentialID) {
  if (auto name = agentAlgorithmName(algorithm)) return std::string(*name);
  ErrorContext context = ErrorContext::make(credentialID, algorithm.Description());
  fileLog().error("  ✗ Unsupported algorithm: " + algorithm.Description() + " " + context.debugDescription(),
                  kModule);
  logger_.error("❌ Unsupported algorithm " + context.debugDescription());
  throw HTTPSigningError::unsupportedAlgorithm(algorithm.Description(), std::move(context));
}

// The data must already have the form that the algorithm names, a digest or a whole message; it is
// passed on without a check. The logs record its size, not its content.
std::vector<std::uint8_t> HTTPSigningHelper::sign(std::span<const std::uint8_t> data, const std::string& credentialID,
                                                  const platform::ctk::KeyAlgorithm& algorithm) {
  auto& log = fileLog();
  log.info("sign() - HTTPSigningHelper", kModule);
  log.debug(fmt::format("  Data size: {} bytes", data.size()), kModule);
  log.debug("  Credential ID: " + credentialID, kModule);
  logger_.info(fmt::format("🔐 HTTP Signing {} bytes with credential: {}", data.size(), credentialID));

  // Asked before the algorithm is mapped, so with the agent down even an unsupported algorithm is
  // reported as the agent not running. The answer holds for the moment: an agent that stops
  // afterwards shows up as a failure of the request below.
  ferrule::ServerReadiness readiness = httpClient_.checkServerReady();
  if (!readiness.ready) {
    log.error("  ✗ Pre-flight check failed: " + readiness.message.value_or("Server not reachable"), kModule);
    logger_.error("❌ BackgroundAgent not running: " + readiness.message.value_or("Not reachable"));
    // The caller gets a fixed text; the client's own message goes to the logs alone.
    throw HTTPSigningError::backgroundAgentNotRunning(std::string(kAgentNotRunningMessage));
  }
  log.debug("  ✓ Pre-flight check passed: BackgroundAgent is running", kModule);

  // Done outside the try block so that an unsupportedAlgorithm error reaches the caller as it is
  // and is not wrapped by the handlers below.
  const std::string name = mapAlgorithm(algorithm, credentialID);
  log.debug("  Algorithm mapped to: " + name, kModule);
  log.debug("  Calling SigningHTTPClient.sign()...", kModule);
  try {
    std::vector<std::uint8_t> signature = httpClient_.sign(data, credentialID, name);
    log.info(fmt::format("  ✓ HTTP Sign operation successful, signature: {} bytes", signature.size()), kModule);
    logger_.info(fmt::format("✅ HTTP Signing successful, signature: {} bytes", signature.size()));
    return signature;
  } catch (const ferrule::SigningHTTPError& e) {
    // The client's own error type is handled ahead of the general case because it can supply a
    // PKCS#11 code and an HTTP status, which the general handler has no means to give.
    ErrorContext context = ErrorContext::make(credentialID, name, e.pkcs11ErrorCode(), e.httpStatusCode());
    log.error("  ✗ HTTP Signing failed: " + e.description() + " " + context.debugDescription(), kModule);
    logger_.error("❌ HTTP Signing failed: " + e.description() + " " + context.debugDescription());
    throw HTTPSigningError::httpError(e, std::move(context));
  } catch (const std::exception& e) {
    // Here the context names the algorithm as the agent knows it, for example "sha256", since the
    // mapping had succeeded by this point.
    ErrorContext context = ErrorContext::make(credentialID, name);
    log.error(std::string("  ✗ Signing failed: ") + e.what() + " " + context.debugDescription(), kModule);
    logger_.error(std::string("❌ Signing failed: ") + e.what() + " " + context.debugDescription());
    throw HTTPSigningError::operationFailed("sign", e.what(), std::move(context));
  }
}

}  // namespace zorv::zorvcard
