// What a token plug-in implements for the token host: a driver that makes
// a token for each token configuration, the token that makes sessions, and
// the session that answers the host's questions and performs operations.
//
// The host calls, for one request: TokenDriver::TokenForConfiguration,
// Token::CreateSession, then TokenSession::Supports; when the key item's
// constraint for the operation is neither true nor false, BeginAuth and the
// operation's Finish; then SignData or DecryptData. Errors are values of
// the token domain; an exception that escapes a plug-in is caught by the
// host and treated as a failure of the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "platform/ctk/items.h"
#include "platform/ctk/store.h"
#include "platform/ctk/types.h"

namespace zorv::platform::ctk {

// The items of a token as applications see them.
class KeychainContents {
 public:
  void FillWithItems(std::vector<KeychainItem> items) { items_ = std::move(items); }
  const std::vector<KeychainItem>& Items() const { return items_; }
  // The first key or certificate item with this object id.
  const KeychainKey* Key(const ObjectId& id) const;
  const KeychainCertificate* Certificate(const ObjectId& id) const;

 private:
  std::vector<KeychainItem> items_;
};

// An authentication the host runs before an operation whose constraint
// asks for one. This one succeeds at once without asking anything.
class TokenAuthOperation {
 public:
  virtual ~TokenAuthOperation() = default;
  // nullopt on success.
  virtual std::optional<TokenError> Finish() { return std::nullopt; }
};

struct KeyExchangeParameters {
  std::size_t requested_size = 0;
  Bytes shared_info;
};

class Token;

class TokenSession {
 public:
  explicit TokenSession(Token& token) : token_(token) {}
  virtual ~TokenSession() = default;
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

  Token& GetToken() const { return token_; }

  virtual TokenResult<std::unique_ptr<TokenAuthOperation>> BeginAuth(TokenOperation op,
                                                                       const Constraint& constraint) = 0;
  virtual bool Supports(TokenOperation op, const ObjectId& key, const KeyAlgorithm& algorithm) = 0;
  virtual TokenResult<Bytes> SignData(std::span<const std::uint8_t> data, const ObjectId& key,
                                      const KeyAlgorithm& algorithm) = 0;
  // Not implemented unless a session says otherwise.
  virtual TokenResult<Bytes> DecryptData(std::span<const std::uint8_t> ciphertext, const ObjectId& key,
                                         const KeyAlgorithm& algorithm);
  virtual TokenResult<Bytes> PerformKeyExchange(std::span<const std::uint8_t> other_public_key, const ObjectId& key,
                                                const KeyAlgorithm& algorithm,
                                                const KeyExchangeParameters& parameters);

 private:
  Token& token_;
};

class TokenDriver;

class Token {
 public:
  // The configuration the driver was asked to make this token for.
  Token(TokenDriver& driver, TokenConfiguration configuration)
      : driver_(driver), configuration_(std::move(configuration)) {}
  virtual ~Token() = default;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  TokenDriver& Driver() const { return driver_; }
  const TokenConfiguration& Configuration() const { return configuration_; }
  const std::string& InstanceId() const { return configuration_.InstanceId(); }
  KeychainContents& Keychain() { return keychain_; }
  const KeychainContents& Keychain() const { return keychain_; }

  virtual TokenResult<std::unique_ptr<TokenSession>> CreateSession() = 0;

 private:
  TokenDriver& driver_;
  TokenConfiguration configuration_;
  KeychainContents keychain_;
};

class TokenDriver {
 public:
  TokenDriver() = default;
  virtual ~TokenDriver() = default;
  TokenDriver(const TokenDriver&) = delete;
  TokenDriver& operator=(const TokenDriver&) = delete;

  virtual TokenResult<std::unique_ptr<Token>> TokenForConfiguration(const TokenConfiguration& configuration) = 0;
};

}  // namespace zorv::platform::ctk
