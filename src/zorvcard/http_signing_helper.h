// One signing request of the token turned into one request to the agent:
// readiness first, then the agent's algorithm name, then POST /sign through
// the shared agent client.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ferrule/signing_http_client.h"
#include "platform/ctk/types.h"
#include "platform/syslog/system_log.h"

namespace zorv::zorvcard {

// What the logs and the error text tell about one failed request.
struct ErrorContext {
  std::string credentialID;
  // The agent's name once known, else the system algorithm's description.
  std::string algorithm;
  std::string timestamp;  // ISO 8601, UTC, whole seconds
  std::optional<std::string> pkcs11Code;
  std::optional<std::int64_t> httpStatus;
  std::optional<std::int64_t> attemptNumber;

  // Stamped now.
  static ErrorContext make(std::string credentialID, std::string algorithm,
                           std::optional<std::string> pkcs11Code = std::nullopt,
                           std::optional<std::int64_t> httpStatus = std::nullopt);
  // "[credentialID=c-1, algorithm=sha256, timestamp=..., httpStatus=500]".
  std::string debugDescription() const;
  nlohmann::json toJson() const;
  // Throws nlohmann::json's errors for a missing or mistyped member.
  static ErrorContext fromJson(const nlohmann::json& j);
};

class HTTPSigningError : public std::exception {
 public:
  enum class Kind { httpError, operationFailed, unsupportedAlgorithm, backgroundAgentNotRunning };

  static HTTPSigningError httpError(ferrule::SigningHTTPError error, ErrorContext context);
  static HTTPSigningError operationFailed(std::string operation, std::string underlying, ErrorContext context);
  static HTTPSigningError unsupportedAlgorithm(std::string algorithm, ErrorContext context);
  static HTTPSigningError backgroundAgentNotRunning(std::string message);

  Kind kind() const { return kind_; }
  // The agent client's error of httpError.
  const std::optional<ferrule::SigningHTTPError>& clientError() const { return clientError_; }
  const std::optional<ErrorContext>& context() const { return context_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  HTTPSigningError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::optional<ferrule::SigningHTTPError> clientError_;
  std::optional<ErrorContext> context_;
  std::string description_;
};

inline constexpr std::string_view kAgentNotRunningMessage =
    "Brightseal Vuroriz Signer Agent is not running. Please ensure the app is open.";

class HTTPSigningHelper {
 public:
  explicit HTTPSigningHelper(ferrule::SigningHTTPClient& client = ferrule::SigningHTTPClient::shared());
  ~HTTPSigningHelper();
  HTTPSigningHelper(const HTTPSigningHelper&) = delete;
  HTTPSigningHelper& operator=(const HTTPSigningHelper&) = delete;

  const std::string& helperID() const { return helperID_; }

  // The signature as the agent returned it; throws HTTPSigningError.
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, const std::string& credentialID,
                                 const platform::ctk::KeyAlgorithm& algorithm);

 private:
  std::string mapAlgorithm(const platform::ctk::KeyAlgorithm& algorithm, const std::string& credentialID);

  platform::syslog::SystemLog logger_;
  std::string helperID_;
  ferrule::SigningHTTPClient& httpClient_;
};

}  // namespace zorv::zorvcard
