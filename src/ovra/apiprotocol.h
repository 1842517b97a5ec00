// The client side of the local assistant protocol: the session with its
// keys, the request envelope, and the records of one HTTP exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ovra/misc.h"

namespace zorv::assistant {
class Session;
}

namespace QV {

// The labels of the key derivation are the protocol texts of
// assistant/crypto.h, a setting shared with the module's client.
class APISession {
 public:
  APISession();
  ~APISession();
  APISession(const APISession&) = delete;
  APISession& operator=(const APISession&) = delete;

  // The Base64 handshake payload; makes and keeps the key pair. Empty when
  // a library step failed.
  std::string handshakeRequest();
  // Reads the service's handshake reply; on success sets the session id and
  // both keys. Always empty.
  std::string exchangeKey(const std::string& reply);
  // The Base64 payload of one request bound to the nonce text; empty when
  // the session has no keys.
  std::string encrypt(const std::string& nonce, const std::string& plaintext);
  // The Base64 of a reply's plaintext; empty without keys or when the
  // payload does not open.
  std::string decrypt(const std::string& nonce, const std::string& payload);

  const std::string& clientNonce() const;
  const std::string& sessionId() const;
  bool keyed() const;

 private:
  std::unique_ptr<zorv::assistant::Session> core_;
};

// A fresh 8-4-4-4-12 identifier, version 4, variant 8 to b, lower case.
std::string newEnvelopeId();

struct APIRequest {
  std::string host, port, scheme, path, method, body, created;
  static APIRequest create(const std::string& host, const std::string& port, const std::string& method,
                           const std::string& scheme, const std::string& path);
  std::string url() const;
};

struct APIRequestEnvelope {
  std::string id = newEnvelopeId();
  std::string nonce = Misc::generateRandomBase64(64);
  std::string created = Misc::now();
  std::string algorithm = "UNKNOWN";
  std::string payload;
  // {"algorithm","id","nonce","payload"}, compact.
  std::string toJSON() const;
};

struct APIResponse {
  std::string host, port, scheme, path, method;
  std::string body;
  std::string created = Misc::now();
  std::int32_t statusCode = 500;
  std::string error;
};

}  // namespace QV
