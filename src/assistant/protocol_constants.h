// Fixed texts shared with the local assistant service.
//
// The service derives the same keys from the same texts, so changing one
// here without changing it there breaks the session or the proxy password.
// Each is only the default of a setting (ProtocolTexts in crypto.h). The
// test fake of the service reads this file.
#pragma once

#include <string_view>

namespace zorv::assistant {

// HKDF info of the pre-shared key that protects the client's handshake.
inline constexpr std::string_view kClientPSKLabel = "kelm-c-psk";
// HKDF info of the pre-shared key that protects the service's handshake.
inline constexpr std::string_view kServerPSKLabel = "kelm-s-psk";
// HKDF info of the session key for what the client sends.
inline constexpr std::string_view kClientEncryptLabel = "kelm-client-ek";
// HKDF info of the session key for what the service sends.
inline constexpr std::string_view kServerEncryptLabel = "kelm-server-ek";
// Appended to the request nonce to key the proxy password's HMAC.
inline constexpr std::string_view kProxyPasswordKeyText = "kelm proxy password key derivation v1";

static_assert(kClientPSKLabel.size() == 10);
static_assert(kServerPSKLabel.size() == 10);
static_assert(kClientEncryptLabel.size() == 14);
static_assert(kServerEncryptLabel.size() == 14);
static_assert(kProxyPasswordKeyText.size() == 37);

}  // namespace zorv::assistant
