// The assistant-backed token as a plug-in of the token host: the driver,
// the token and its session. Every signature and decryption makes a new
// client of the local assistant service, finds the certificate whose mid is
// the key's object id and sends the command; nothing is kept between
// operations.
#pragma once

#include <memory>

#include "platform/ctk/token.h"

namespace QV {

inline constexpr const char* kExtensionClassId = "com.velkor.Helmsway.OvraToken.OvraExtension";

class OvraTokenDriver : public zorv::platform::ctk::TokenDriver {
 public:
  zorv::platform::ctk::TokenResult<std::unique_ptr<zorv::platform::ctk::Token>> TokenForConfiguration(
      const zorv::platform::ctk::TokenConfiguration& configuration) override;
};

class OvraToken : public zorv::platform::ctk::Token {
 public:
  OvraToken(zorv::platform::ctk::TokenDriver& driver, zorv::platform::ctk::TokenConfiguration configuration);
  zorv::platform::ctk::TokenResult<std::unique_ptr<zorv::platform::ctk::TokenSession>> CreateSession() override;
};

class OvraTokenSession : public zorv::platform::ctk::TokenSession {
 public:
  using TokenSession::TokenSession;

  zorv::platform::ctk::TokenResult<std::unique_ptr<zorv::platform::ctk::TokenAuthOperation>> BeginAuth(
      zorv::platform::ctk::TokenOperation op, const zorv::platform::ctk::Constraint& constraint) override;
  bool Supports(zorv::platform::ctk::TokenOperation op, const zorv::platform::ctk::ObjectId& key,
                const zorv::platform::ctk::KeyAlgorithm& algorithm) override;
  zorv::platform::ctk::TokenResult<zorv::Bytes> SignData(std::span<const std::uint8_t> data,
                                                         const zorv::platform::ctk::ObjectId& key,
                                                         const zorv::platform::ctk::KeyAlgorithm& algorithm) override;
  zorv::platform::ctk::TokenResult<zorv::Bytes> DecryptData(
      std::span<const std::uint8_t> ciphertext, const zorv::platform::ctk::ObjectId& key,
      const zorv::platform::ctk::KeyAlgorithm& algorithm) override;
  zorv::platform::ctk::TokenResult<zorv::Bytes> PerformKeyExchange(
      std::span<const std::uint8_t> other_public_key, const zorv::platform::ctk::ObjectId& key,
      const zorv::platform::ctk::KeyAlgorithm& algorithm,
      const zorv::platform::ctk::KeyExchangeParameters& parameters) override;
};

}  // namespace QV
