// The token extension's driver, token and session, as the token host loads
// them: every signature goes to the agent over its local HTTP server, after
// a running certificate sync of the agent has ended. Signing only: no
// decryption, no key exchange, no data objects, and never a PIN prompt.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "ferrule/extension_configuration.h"
#include "ferrule/signing_http_client.h"
#include "platform/ctk/token.h"
#include "platform/syslog/system_log.h"
#include "zorvcard/http_signing_helper.h"
#include "zorvcard/sync_coordinator.h"

namespace zorv::zorvcard {

namespace ctk = platform::ctk;

// The error code a failure of the helper comes to: -8, -7, -3 or -2.
ctk::TokenErrorCode mapHTTPSigningErrorToTKError(const HTTPSigningError& error);
ctk::TokenErrorCode mapSigningHTTPErrorToTKError(const ferrule::SigningHTTPError& error);

class TokenSession final : public ctk::TokenSession {
 public:
  // The agent client and the coordinator are the process's shared ones
  // unless a test hands its own.
  explicit TokenSession(ctk::Token& token, ferrule::SigningHTTPClient* client = nullptr,
                        SyncCoordinator* coordinator = nullptr);

  ctk::TokenResult<std::unique_ptr<ctk::TokenAuthOperation>> BeginAuth(ctk::TokenOperation op,
                                                                       const ctk::Constraint& constraint) override;
  bool Supports(ctk::TokenOperation op, const ctk::ObjectId& key, const ctk::KeyAlgorithm& algorithm) override;
  ctk::TokenResult<Bytes> SignData(std::span<const std::uint8_t> data, const ctk::ObjectId& key,
                                   const ctk::KeyAlgorithm& algorithm) override;

 private:
  HTTPSigningHelper& signingHelper();

  platform::syslog::SystemLog logger_;
  ferrule::SigningHTTPClient* client_;
  SyncCoordinator& syncCoordinator_;
  std::once_flag helperOnce_;
  std::unique_ptr<HTTPSigningHelper> signingHelper_;
};

class Token final : public ctk::Token {
 public:
  Token(ctk::TokenDriver& driver, const ctk::TokenConfiguration& configuration);

  ctk::TokenResult<std::unique_ptr<ctk::TokenSession>> CreateSession() override;
  const std::optional<ferrule::ExtensionConfiguration>& extensionConfig() const { return extensionConfig_; }

 private:
  platform::syslog::SystemLog logger_;
  std::optional<ferrule::ExtensionConfiguration> extensionConfig_;
};

class TokenDriver final : public ctk::TokenDriver {
 public:
  TokenDriver();
  ctk::TokenResult<std::unique_ptr<ctk::Token>> TokenForConfiguration(
      const ctk::TokenConfiguration& configuration) override;

 private:
  platform::syslog::SystemLog logger_;
};

}  // namespace zorv::zorvcard
