// The client of the agent's local signing server on 127.0.0.1:19847:
// readiness, version, and POST /sign with its attempts.
//
// Only the JSON body of a reply decides, never its HTTP status. A request
// is sent again only when it never left this process: no connection could
// be made, or the program holding the port is not this user's. A POST that
// reached the agent is never repeated, so a slow signature (a PIN dialog,
// a remote approval) is not queued twice; the limit for one request lies
// above the agent's own deadline for a signature.
//
// Before anything is sent, the owner of the other end of the connection
// must be this process's user: digests and credential ids never go to
// another user's program that holds the port.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/syslog/system_log.h"

namespace zorv::ferrule {

class SigningHTTPError : public std::exception {
 public:
  enum class Kind { connectionFailed, serverNotAvailable, signingFailed, invalidURL, timeout, invalidResponse };

  static SigningHTTPError connectionFailed(std::string message);
  static SigningHTTPError serverNotAvailable(std::string message);
  static SigningHTTPError signingFailed(std::string message, std::optional<std::string> pkcs11Code,
                                        std::optional<std::int64_t> httpStatus);
  static SigningHTTPError invalidURL(std::string url);
  static SigningHTTPError timeout();
  static SigningHTTPError invalidResponse();

  Kind kind() const { return kind_; }
  // The message or URL of the case; empty for timeout and invalidResponse.
  const std::string& message() const { return message_; }
  // Both only for signingFailed.
  std::optional<std::string> pkcs11ErrorCode() const { return pkcs11Code_; }
  std::optional<std::int64_t> httpStatusCode() const { return httpStatus_; }

  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  SigningHTTPError(Kind kind, std::string message, std::optional<std::string> code, std::optional<std::int64_t> status);
  Kind kind_;
  std::string message_;
  std::optional<std::string> pkcs11Code_;
  std::optional<std::int64_t> httpStatus_;
  std::string description_;
};

struct ServerReadiness {
  bool ready = false;
  std::optional<std::string> message;
};

// What the body of a /sign reply says: when it is a JSON object, its
// "error" text (with "pkcs11_code" and "status_code" when they have their
// types), else its "signature" when that is strict base64; members of
// other types count as absent.
struct SignReply {
  bool isObject = false;
  std::optional<std::string> error;
  std::optional<std::string> pkcs11Code;
  std::optional<std::int64_t> statusCode;
  std::optional<std::vector<std::uint8_t>> signature;
};
SignReply parseSignReply(std::string_view body);

// A /ready body: ready only for "ready" true; "Invalid response" when the
// body is not a JSON object.
ServerReadiness parseReadyReply(std::string_view body);

class SigningHTTPClient {
 public:
  static SigningHTTPClient& shared();
  virtual ~SigningHTTPClient() = default;
  SigningHTTPClient(const SigningHTTPClient&) = delete;
  SigningHTTPClient& operator=(const SigningHTTPClient&) = delete;

  // Blocks for the whole exchange, attempts included. Throws
  // SigningHTTPError.
  virtual std::vector<std::uint8_t> sign(std::span<const std::uint8_t> digest, const std::string& credentialID,
                                         const std::string& algorithmOID);
  // At most 5 s; never throws.
  virtual ServerReadiness checkServerReady();
  // At most 5 s; never throws.
  virtual std::optional<std::string> getServerVersion();

 protected:
  SigningHTTPClient();

 private:
  struct Exchange;
  Exchange perform(const std::string& path, const std::string* body, double timeoutSeconds);
  std::vector<std::uint8_t> signOnce(std::span<const std::uint8_t> digest, const std::string& credentialID,
                                     const std::string& algorithmOID, bool& sent);

  platform::syslog::SystemLog logger_;
};

}  // namespace zorv::ferrule
