/*
 * Turns credentials into certificate and key items and writes them to a single token configuration
 * under the extension's driver. A synchronisation first waits for the driver and finds or creates
 * the configuration, refreshing the module path stored in its data; it then converts the
 * certificates, replaces the item list and reads it back to confirm the write. A certificate that
 * cannot be converted is logged and skipped, while a missing driver or a refused item list reaches
 * the caller as a TokenSyncError. The module path is process-wide state behind a mutex, and a
 * configuration fetched while it is unset keeps the data it had.
 */
#include "zorvagent/token_certificate_converter.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ferrule/constants.h"
#include "ferrule/extension_configuration.h"
#include "ferrule/logger.h"
#include "platform/app/process_info.h"
#include "platform/syslog/system_log.h"

namespace zorv::agent {

namespace {

namespace Constants = ferrule::Constants;
namespace ctk = platform::ctk;
using ferrule::Logger;
constexpr Logger::Module kModule = Logger::Module::ctkExtension;

// Built on the first call, and the language makes that first call thread-safe, so logging does not
// depend on the order in which static objects are initialised.
const platform::syslog::SystemLog& osLog() {
  static const platform::syslog::SystemLog log(std::string(Constants::zorvagentBundleID),
                                               std::string(Constants::LogCategories::tokenConverter));
  return log;
}

Logger& fileLog() { return *Logger::shared(); }

// Guards g_dylibPath; take it for every access, as the setter and getter below do.
std::mutex g_mu;
std::optional<std::string> g_dylibPath;

// Opens the store afresh each time instead of keeping a handle, so that the retry loop can notice
// a driver registered since its last look. A store that will not open and a driver that is not
// there both give nullopt, and callers treat them alike.
std::optional<ctk::DriverConfiguration> lookUpDriver() {
  auto store = ctk::ConfigurationStore::OpenDefault();
  if (!store) return std::nullopt;
  auto driver = store->Driver(TokenCertificateConverter::driverName);
  if (!driver) return std::nullopt;
  return *driver;
}

}  // namespace

// Both names come from the same constant and are initialised at run time, so they must not be read
// from a static initialiser in another source file.
const std::string TokenCertificateConverter::driverName{Constants::tokenID};
const std::string TokenCertificateConverter::tokenID{Constants::tokenID};

TokenSyncError TokenSyncError::conversionFailed(const std::string& credential) {
  return {Kind::conversionFailed, "Failed to convert certificate '" + credential + "' to token item"};
}
TokenSyncError TokenSyncError::configurationDataEncodingFailed(const std::string& error) {
  return {Kind::configurationDataEncodingFailed, "Failed to encode token configuration: " + error};
}
TokenSyncError TokenSyncError::driverNotRegistered() {
  return {Kind::driverNotRegistered, "CryptoTokenKit driver not registered"};
}
TokenSyncError TokenSyncError::noCertificatesToSync() {
  return {Kind::noCertificatesToSync, "No valid certificates available to sync"};
}
// The two counts may be equal: the check in syncCertificatesToToken also compares contents, so
// "expected 4, assigned 4" means that the stored items differ from those written.
TokenSyncError TokenSyncError::itemAssignmentFailed(std::size_t expected, std::size_t assigned) {
  return {Kind::itemAssignmentFailed, "Token item assignment failed: expected " + std::to_string(expected) +
                                          ", assigned " + std::to_string(assigned)};
}
TokenSyncError TokenSyncError::storeFailed(const std::string& error) {
  return {Kind::storeFailed, "Token configuration store failed: " + error};
}

// The switch has no default, which lets a compiler warn when a new Kind lacks a text. The empty
// return covers a value outside the enumerators.
std::string TokenSyncError::recoverySuggestion() const {
  switch (kind_) {
    case Kind::conversionFailed: return "The certificate data may be corrupted. Try re-syncing from Velkor.";
    case Kind::configurationDataEncodingFailed: return "This is an internal error. Please contact Velkor support.";
    case Kind::driverNotRegistered:
      return "The CryptoTokenKit extension should auto-register when the app launches. Try restarting the app or "
             "reinstalling.";
    case Kind::noCertificatesToSync: return "Ensure you have valid certificates in your Velkor ZORV account.";
    case Kind::itemAssignmentFailed:
    case Kind::storeFailed: return "Try restarting the application. If the problem persists, contact Velkor support.";
  }
  return "";
}

// A new path reaches the token the next time a configuration is fetched, not at once, because
// updateConfigurationData is what copies it there. Passing nullopt unsets it.
void TokenCertificateConverter::setDylibPath(std::optional<std::string> path) {
  std::lock_guard lock(g_mu);
  g_dylibPath = std::move(path);
}

// Returns a copy made under the lock, so the caller holds no reference to a string that another
// thread may be replacing.
std::optional<std::string> TokenCertificateConverter::dylibPath() {
  std::lock_guard lock(g_mu);
  return g_dylibPath;
}

// Looks once and does not wait, unlike the synchronising calls, so the answer may change shortly
// after launch.
bool TokenCertificateConverter::isDriverRegistered() { return lookUpDriver().has_value(); }

void TokenCertificateConverter::syncCertificatesToToken(const std::vector<Certificate>& certificates) {
  syncCertificatesToToken(certificates, 1.0);
}

// retryDelay is in seconds. The item list is not touched until step 3, so a failure in the first
// two steps leaves the items already on the token in place, though the configuration data may have
// been refreshed by then.
void TokenCertificateConverter::syncCertificatesToToken(const std::vector<Certificate>& certificates,
                                                        double retryDelay) {
  fileLog().info("syncCertificatesToToken() - STARTING", kModule);
  fileLog().debug("  Input: " + std::to_string(certificates.size()) + " certificate(s)", kModule);
  fileLog().debug("  Step 1: Getting/creating token configuration...", kModule);
  auto config = getOrCreateTokenConfiguration(5, retryDelay);
  if (!config) {
    fileLog().error("  ✗ Failed to get token configuration", kModule);
    throw TokenSyncError::driverNotRegistered();
  }
  fileLog().debug("  Step 2: Converting certificates to token items...", kModule);
  // May hold fewer than two items per certificate. With three certificates of which one has empty
  // data, at most four items come back, and the synchronisation goes on with those.
  std::vector<KeychainItem> items = convertToTokenItemArray(certificates);
  // An empty load clears the token, so that a removed last account stops
  // being offered; a load whose certificates all fail keeps the old items.
  if (items.empty() && !certificates.empty()) {
    fileLog().warning("  No valid certificates to sync", kModule);
    osLog().info("⚠️ No valid certificates to sync");
    throw TokenSyncError::noCertificatesToSync();
  }
  const std::size_t m = items.size();
  fileLog().debug("  Step 3: Assigning " + std::to_string(m) +
                      " item(s) to tokenConfig.keychainItems (FULL REPLACEMENT)...",
                  kModule);
  // The new list takes the place of the old one, so a credential missing from the input disappears
  // from the token without a separate removal.
  if (Status s = config->SetKeychainItems(items); !s) throw TokenSyncError::storeFailed(s.error().Message());
  // Success from the setter is not taken as proof; the list is fetched again and compared with
  // what was sent.
  auto readBack = config->KeychainItems();
  if (!readBack) throw TokenSyncError::storeFailed(readBack.error().Message());
  // Vector comparison depends on order, so the store has to return the items in the order written.
  // The size test comes first and settles the case of a short or long list cheaply.
  if (readBack->size() != m || *readBack != items) {
    fileLog().error("  ✗ Token item assignment verification FAILED", kModule);
    fileLog().error("    Expected: " + std::to_string(m) + ", Assigned: " + std::to_string(readBack->size()), kModule);
    osLog().error("❌ Token item assignment failed: expected " + std::to_string(m) + ", got " +
                  std::to_string(readBack->size()));
    throw TokenSyncError::itemAssignmentFailed(m, readBack->size());
  }
  fileLog().info("  ✓ Verified " + std::to_string(m) + " item(s) assigned to token configuration", kModule);
  // The first figure is the size of the input, skipped certificates included; the second is the
  // number of items written.
  fileLog().info("  ✓ Synced " + std::to_string(certificates.size()) + " certificate(s) to token (" +
                     std::to_string(m) + " items)",
                 kModule);
  osLog().info("✅ Synced " + std::to_string(certificates.size()) + " certificates to token (total " +
               std::to_string(m) + " items)");
}

// Finds the configuration named by instanceID or adds it, trying again while the driver is missing
// or the add fails. Both ways out refresh the configuration data, so an existing token picks up a
// changed module path. Zero retries means one attempt without a wait; a negative count makes no
// attempt and returns nullopt.
std::optional<TokenCertificateConverter::TokenConfiguration> TokenCertificateConverter::getOrCreateTokenConfiguration(
    int maxRetries, double retryDelay) {
  fileLog().debug("getOrCreateTokenConfiguration() - Driver: " + driverName, kModule);
  // The bound is inclusive: maxRetries = 5 runs i from 0 to 5, which is six lookups with five
  // waits between them, or about five seconds at a delay of 1.0.
  for (int i = 0; i <= maxRetries; ++i) {
    if (auto driver = lookUpDriver()) {
      if (i > 0) fileLog().info("  ✓ Driver registered after " + std::to_string(i) + " retry attempt(s)", kModule);
      fileLog().debug("  Driver config found, checking for existing token...", kModule);
      // Two levels of result: the outer one fails when the lookup itself fails, the inner one is
      // empty when there is no such configuration. Either case goes on to the add below.
      auto existing = driver->TokenConfigurationFor(instanceID);
      if (existing && existing->has_value()) {
        fileLog().info(std::string("  ✓ Found existing token configuration: ") + instanceID, kModule);
        osLog().info(std::string("✅ Found existing token configuration: ") + instanceID);
        // The first star opens the lookup result, the second the optional inside it.
        TokenConfiguration config = **existing;
        updateConfigurationData(config);
        return config;
      }
      fileLog().debug(std::string("  Creating new token configuration: ") + instanceID, kModule);
      osLog().info(std::string("📝 Creating new token configuration: ") + instanceID);
      // If this fails, the next round starts again with the lookup, so a configuration that has
      // appeared in the meantime is found and not added twice.
      auto created = driver->AddTokenConfiguration(instanceID);
      if (created) {
        // Failure to set the data is logged inside the call and does not stop the configuration
        // from being returned.
        updateConfigurationData(*created);
        fileLog().info(std::string("  ✓ Created token configuration: ") + instanceID, kModule);
        osLog().info(std::string("✅ Created token configuration: ") + instanceID);
        return *created;
      }
      // The driver went away between the lookup and the add: look again.
    }
    // No wait follows the last attempt, since no further lookup would profit from it.
    if (i < maxRetries) {
      char delay[32];
      // One decimal keeps the log readable: 1.0 prints as "1.0", where std::to_string would give
      // "1.000000". snprintf cuts off and terminates the text, so an extreme delay cannot overrun
      // the buffer.
      std::snprintf(delay, sizeof delay, "%.1f", retryDelay);
      fileLog().warning("  ⚠️ Token driver '" + driverName + "' not registered yet (attempt " + std::to_string(i + 1) +
                            "/" + std::to_string(maxRetries + 1) + "), retrying in " + delay + "s...",
                        kModule);
      // Blocks the calling thread, so callers that must stay responsive should run the
      // synchronisation elsewhere. The floating-point duration allows fractions such as 0.5
      // seconds.
      std::this_thread::sleep_for(std::chrono::duration<double>(retryDelay));
    }
  }
  fileLog().error("  ✗ Token driver '" + driverName + "' not registered after " + std::to_string(maxRetries + 1) +
                      " attempts",
                  kModule);
  osLog().error("❌ Token driver '" + driverName + "' not registered after " + std::to_string(maxRetries + 1) +
                " attempts");
  osLog().info("💡 Possible causes: Extension not embedded in app bundle, ctkd not responding, or extension crashed "
               "during load");
  // Reached too when the driver was found but each add failed. Both public callers here turn
  // nullopt into driverNotRegistered.
  return std::nullopt;
}

// Writes the record from which the extension learns where the module lies. It reports nothing to
// its caller: on a missing path, an encoding error or a refused write it logs and returns, and the
// caller carries on with the items.
void TokenCertificateConverter::updateConfigurationData(TokenConfiguration& configuration) {
  auto path = dylibPath();
  if (!path) {
    fileLog().error("  ✗ dylibPath not set - CTK extension won't know where dylib is", kModule);
    osLog().error("⚠️ dylibPath not set - CTK extension may fail to load PKCS#11 library");
    return;
  }
  // Declared outside the try block so that the encoded bytes outlive it; the block covers the
  // steps that report failure by exception, while the setter below returns a Status.
  std::vector<std::uint8_t> data;
  try {
    auto bundle = platform::app::MainBundle();
    // A bundle without a short version is recorded as "1.0".
    ferrule::ExtensionConfiguration record(*path, tokenID, bundle.short_version.value_or("1.0"));
    data = record.asData();
  } catch (const std::exception& e) {
    fileLog().error(std::string("  ✗ Failed to encode configurationData: ") + e.what(), kModule);
    osLog().error(std::string("❌ Failed to set configurationData: ") + e.what());
    return;
  }
  if (Status s = configuration.SetConfigurationData(data); !s) {
    fileLog().error("  ✗ Failed to encode configurationData: " + s.error().Message(), kModule);
    osLog().error("❌ Failed to set configurationData: " + s.error().Message());
    return;
  }
  fileLog().info("  ✓ Set configurationData with dylibPath: " + *path, kModule);
  osLog().info("✅ Token configurationData set with dylib path");
}

// The pair holds the key first and the certificate second. The outer optional is empty when the
// data is empty or does not parse; an inner one is empty when that single item could not be made.
// Callers have to test both levels.
std::optional<std::pair<std::optional<TokenCertificateConverter::KeychainItem>,
                        std::optional<TokenCertificateConverter::KeychainItem>>>
TokenCertificateConverter::convertToTokenItems(const Certificate& certificate) {
  const std::string& id = certificate.credentialID;
  fileLog().debug("convertToTokenItems() - " + id, kModule);
  // Tested apart from parsing so that the log tells missing data from malformed data.
  if (certificate.certificateData.empty()) {
    fileLog().error("  ✗ Empty certificate data", kModule);
    osLog().error("❌ Empty certificate data for " + id);
    return std::nullopt;
  }
  auto cert = ctk::Certificate::FromDer(certificate.certificateData);
  if (!cert) {
    fileLog().error("  ✗ Failed to create SecCertificate", kModule);
    osLog().error("❌ Failed to create SecCertificate for " + id);
    return std::nullopt;
  }
  fileLog().debug("  Step 1: Creating TKTokenKeychainCertificate...", kModule);
  std::optional<KeychainItem> certItem;
  // Certificate and key are made with the same object ID, the credential ID, which is what ties
  // the two together on the token. Change one and the other must follow.
  if (auto c = ctk::KeychainCertificate::Make(*cert, ctk::ObjectId(id))) {
    c->label = certificate.label;
    certItem = std::move(*c);
  }
  fileLog().debug("  Step 2: Creating TKTokenKeychainKey (virtual private key)...", kModule);
  std::optional<KeychainItem> keyItem;
  // The key item is derived from the certificate, so it describes the key through its public half;
  // no private key material passes through here.
  if (auto k = ctk::KeychainKey::Make(*cert, ctk::ObjectId(id))) {
    // The extension signs and does nothing else: no decryption, key
    // exchange or login is offered.
    k->can_sign = true;
    k->suitable_for_login = false;
    k->can_decrypt = false;
    k->can_perform_key_exchange = false;
    // All four operations get the same constraint value, even those the flags above switch off, so
    // what the key offers is told by the flags and not by this map.
    for (auto op : {ctk::TokenOperation::kReadData, ctk::TokenOperation::kSignData, ctk::TokenOperation::kDecryptData,
                    ctk::TokenOperation::kPerformKeyExchange}) {
      k->constraints[op] = std::string("NONE");
    }
    keyItem = std::move(*k);
  }
  fileLog().info("  ✓ Converted to token items: " + id, kModule);
  osLog().info("✅ Converted certificate to token items: " + id);
  return std::make_pair(std::move(keyItem), std::move(certItem));
}

// Keeps the input order and puts each certificate before its key: credentials A and B give A's
// certificate, A's key, B's certificate, B's key. Duplicates are not merged, so a credential
// listed twice yields its items twice.
std::vector<TokenCertificateConverter::KeychainItem> TokenCertificateConverter::convertToTokenItemArray(
    const std::vector<Certificate>& certificates) {
  const std::size_t n = certificates.size();
  fileLog().debug("convertToTokenItemArray() - " + std::to_string(n) + " certificate(s)", kModule);
  std::vector<KeychainItem> items;
  for (std::size_t i = 0; i < n; ++i) {
    fileLog().debug("  [" + std::to_string(i + 1) + "/" + std::to_string(n) + "] Converting: " +
                        certificates[i].credentialID,
                    kModule);
    auto pair = convertToTokenItems(certificates[i]);
    // A rejected certificate is passed over, so one bad entry does not keep the others off the
    // token.
    if (!pair) continue;
    // The second member goes in first because the pair is ordered key, certificate. Each half is
    // tested alone, so one can be added without the other.
    if (pair->second) items.push_back(std::move(*pair->second));
    if (pair->first) items.push_back(std::move(*pair->first));
  }
  fileLog().info("  ✓ Converted " + std::to_string(n) + " certificate(s) to " + std::to_string(items.size()) +
                     " token item(s)",
                 kModule);
  osLog().info("✅ Converted " + std::to_string(n) + " certificates to " + std::to_string(items.size()) + " token items");
  return items;
}

// Empties the item list but leaves the token configuration standing; removeTokenConfiguration
// takes away the configuration itself. If there is none yet, one is created first, and the call
// can wait about five seconds for the driver.
void TokenCertificateConverter::clearToken() {
  fileLog().info("clearToken() - Removing all certificates from token", kModule);
  auto config = getOrCreateTokenConfiguration(5, 1.0);
  if (!config) {
    fileLog().error("  ✗ Failed to get token configuration", kModule);
    throw TokenSyncError::driverNotRegistered();
  }
  auto items = config->KeychainItems();
  // Needed for the log line alone: a list that cannot be read counts as 0 and the clearing still
  // goes ahead.
  const std::size_t count = items ? items->size() : 0;
  if (Status s = config->SetKeychainItems({}); !s) throw TokenSyncError::storeFailed(s.error().Message());
  fileLog().info("  ✓ Cleared " + std::to_string(count) + " item(s) from token", kModule);
  osLog().info("✅ Cleared all certificates from token");
}

// Neither waits for the driver nor creates anything, so it returns after a single lookup and
// reports a missing driver as text, not as an exception.
std::string TokenCertificateConverter::removeTokenConfiguration() {
  auto driver = lookUpDriver();
  if (!driver) return "no-driver";
  auto existing = driver->TokenConfigurationFor(instanceID);
  // A failed lookup is reported in the same way as a configuration that does not exist.
  if (!existing || !existing->has_value()) return "absent";
  (void)driver->RemoveTokenConfiguration(instanceID);
  return "removed";
}

}  // namespace zorv::agent
