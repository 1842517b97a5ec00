// Publishes the agent's certificates as the smart-card token of the token
// extension: one token configuration under the extension's driver, whose
// data says where the module lies and whose items are a certificate and a
// key per credential. Every synchronisation replaces the whole item list.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ferrule/certificate.h"
#include "platform/ctk/store.h"

namespace zorv::agent {

class TokenSyncError : public std::exception {
 public:
  enum class Kind {
    conversionFailed,
    configurationDataEncodingFailed,
    driverNotRegistered,
    noCertificatesToSync,
    // The item list read back is not the one written.
    itemAssignmentFailed,
    // The token configuration store refused a change.
    storeFailed,
  };
  static TokenSyncError conversionFailed(const std::string& credential);
  static TokenSyncError configurationDataEncodingFailed(const std::string& error);
  static TokenSyncError driverNotRegistered();
  static TokenSyncError noCertificatesToSync();
  static TokenSyncError itemAssignmentFailed(std::size_t expected, std::size_t assigned);
  static TokenSyncError storeFailed(const std::string& error);

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  std::string recoverySuggestion() const;
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  TokenSyncError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

class TokenCertificateConverter {
 public:
  using Certificate = ferrule::Certificate;
  using TokenConfiguration = platform::ctk::TokenConfiguration;
  using KeychainItem = platform::ctk::KeychainItem;

  static constexpr const char* instanceID = "ZORV-TOKEN-001";
  static const std::string driverName;
  static const std::string tokenID;

  // Set once at start-up, before any synchronisation.
  static void setDylibPath(std::optional<std::string> path);
  static std::optional<std::string> dylibPath();

  // Full replacement of the token's items. An empty list clears them.
  // Throws TokenSyncError.
  static void syncCertificatesToToken(const std::vector<Certificate>& certificates);
  static void syncCertificatesToToken(const std::vector<Certificate>& certificates, double retryDelay);
  static std::optional<TokenConfiguration> getOrCreateTokenConfiguration(int maxRetries, double retryDelay);
  static void updateConfigurationData(TokenConfiguration& configuration);
  static std::optional<std::pair<std::optional<KeychainItem>, std::optional<KeychainItem>>> convertToTokenItems(
      const Certificate& certificate);
  static std::vector<KeychainItem> convertToTokenItemArray(const std::vector<Certificate>& certificates);
  static void clearToken();

  // True when the system has registered the extension's driver.
  static bool isDriverRegistered();
  // Removes the token configuration; what it found: "removed", "absent"
  // (no such token configuration) or "no-driver".
  static std::string removeTokenConfiguration();
};

}  // namespace zorv::agent
