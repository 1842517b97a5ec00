// The SQLite proxy settings store: table PROXY_CONFIG with the user name and
// password encrypted under a key derived from the host name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/result.h"
#include "zorvkey/store/database.h"
#include "zorvkey/store/proxy_repository.h"

namespace zorv::store {

// Creates the table when missing. The database is shared, not owned.
Result<std::shared_ptr<ProxyRepository>> NewProxyRepository(std::shared_ptr<Database> db);

// Hashed with the host name into the key of the stored proxy credentials.
inline constexpr std::string_view kProxyStoreKeyLabel = "zorvkey-proxy-settings-key";
// Stands in for the host name when it cannot be read.
inline constexpr std::string_view kProxyStoreFallbackHost = "zorvkey-unknown-host";
static_assert(kProxyStoreKeyLabel.size() == 26);
static_assert(kProxyStoreFallbackHost.size() == 20);

// The texts of the field key; the defaults are the two above.
struct ProxyKeySettings {
  std::string label;          // hashed before the host name
  std::string fallback_host;  // when the host name cannot be read
};
ProxyKeySettings DefaultProxyKeySettings();
// Replaces the texts; the key is derived again on next use.
void SetProxyKeySettings(ProxyKeySettings settings);

// SHA-256 over the label and the host name, derived once and kept.
Result<Bytes> getDBEncKey();

// A field value to its stored form and back: Base64 of nonce (12 bytes),
// AES-256-GCM ciphertext and tag; the empty text stays empty.
Result<std::string> encryptPassword(std::string_view text);
Result<std::string> decryptPassword(std::string_view text);

// Replaces the host-name lookup (tests); an empty function restores it.
// An empty host name counts as unreadable.
void SetHostNameSourceForTesting(std::function<std::string()> source);

}  // namespace zorv::store
