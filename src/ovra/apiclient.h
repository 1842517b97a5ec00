// The client of the local assistant service on localhost port 8900: the
// liveness check, the encrypted session, and the commands of the token.
// Synchronous; failures of the commands are exceptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovra/apiprotocol.h"

namespace QV {

// One certificate of the service's list.
struct Certificate {
  virtual ~Certificate() = default;
  std::uint32_t index = 0;
  std::string id;
  std::string mid;
  std::string tokenId;
  std::string keyStoreId;
  std::string keyStorePath;
  std::string keyStoreFriendlyName;
  std::string keyStoreType;
  std::map<std::string, std::string> subject;
  std::map<std::string, std::string> issuer;
  std::string serial;
  std::string notBefore;
  std::string notAfter;
  std::string signatureAlgorithm;
  std::string subjectPublicKeyInfo;
  std::string pem;  // Base64 DER
  bool privateKey = false;
  bool isCA = false;
  bool isSelfSigned = false;
  std::string keyType;
};

// A command the service refused or could not be reached for. Deliberately
// not a std::exception.
class APIException {
 public:
  explicit APIException(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The only certificate store the token publishes.
inline constexpr const char* kSoftwareKeyStore = "QVSWKS";

// Time limits in milliseconds.
inline constexpr unsigned kLivenessTimeoutMs = 1000;
inline constexpr unsigned kHandshakeTimeoutMs = 10000;
inline constexpr unsigned kCommandTimeoutMs = 300000;

class APIClient {
 public:
  virtual ~APIClient() = default;
  virtual bool isInstalled(unsigned timeout) = 0;
  virtual bool isRunning(unsigned timeout) = 0;
  virtual std::string getClientVersion() = 0;
  virtual std::vector<Certificate> getCertificates() = 0;
  virtual std::vector<std::string> getTokens() = 0;
  virtual std::optional<std::string> getToken(const std::string& id) = 0;
  virtual std::string sign(const std::string& tokenId, const std::string& certId, const std::string& sigAlgo,
                           const std::string& format, const std::string& datab64, const std::string& options) = 0;
  virtual std::string decrypt(const std::string& tokenId, const std::string& certId, const std::string& paddingType,
                              const std::string& hashAlgo, const std::string& datab64) = 0;
  virtual std::string encrypt(const std::string& tokenId, const std::string& certId, const std::string& paddingType,
                              const std::string& hashAlgo, const std::string& datab64) = 0;

  // A new client after its liveness check and, when the service runs, its
  // handshake; unkeyed when either failed. Throws the JSON library's errors
  // for a hello or handshake reply that is not what the protocol says.
  static std::unique_ptr<APIClient> create(unsigned timeout);
};

namespace HTTP {
struct Response {
  std::int32_t statusCode = 0;  // 0: no HTTP reply
  std::string body;
  std::string error;
};
Response get(const std::string& url, unsigned timeout_ms);
Response post(const std::string& url, const std::string& body, const std::string& sessionId, unsigned timeout_ms);
}  // namespace HTTP

class APIClientImpl : public APIClient {
 public:
  APIClientImpl();
  static std::unique_ptr<APIClientImpl> create(unsigned timeout);

  bool isInstalled(unsigned timeout) override;
  bool isRunning(unsigned timeout) override;
  std::string getClientVersion() override { return clientVersion_; }
  std::vector<Certificate> getCertificates() override;
  std::vector<std::string> getTokens() override;
  std::optional<std::string> getToken(const std::string& id) override;
  std::string sign(const std::string& tokenId, const std::string& certId, const std::string& sigAlgo,
                   const std::string& format, const std::string& datab64, const std::string& options) override;
  std::string decrypt(const std::string& tokenId, const std::string& certId, const std::string& paddingType,
                      const std::string& hashAlgo, const std::string& datab64) override;
  std::string encrypt(const std::string& tokenId, const std::string& certId, const std::string& paddingType,
                      const std::string& hashAlgo, const std::string& datab64) override;

  // The list as getCertificates gives it, or nullopt when the command got
  // no usable reply (the service down, the session unkeyed, a refusal).
  std::optional<std::vector<Certificate>> fetchCertificates();

  // The session id, or empty.
  std::string handshake();
  APIResponse execute(const APIRequest& request, unsigned timeout_ms);
  APIResponse get(const APIRequest& request, unsigned timeout_ms);
  APIResponse post(const APIRequest& request, unsigned timeout_ms);
  // One encrypted command; status 500 and nothing sent on an unkeyed client.
  APIResponse transmit(const APIRequest& request);

  // The JSON a reply body stands for: the body parsed, and parsed again
  // when it is a JSON string. Throws the JSON library's parse error.
  static std::string unwrapReply(const std::string& body);

  APISession& session() { return session_; }

 private:
  std::string command(const std::string& route, const std::string& parameter_json, bool has_parameter);
  std::string runCryptoCommand(const std::string& route, const std::string& parameter_json);

  std::string version_ = "1.0.0";
  std::string host_ = "localhost";
  std::string port_ = "8900";
  std::string scheme_ = "http";
  std::string clientVersion_ = "UNKNOWN";
  APISession session_;
};

}  // namespace QV
