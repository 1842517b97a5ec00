// Cryptographic building blocks of the local-assistant protocol.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/result.h"

namespace zorv::assistant {

inline constexpr std::size_t kIVSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;

// The texts both sides must agree on; the defaults are those of
// protocol_constants.h.
struct ProtocolTexts {
  std::string client_psk_label;
  std::string server_psk_label;
  std::string client_encrypt_label;
  std::string server_encrypt_label;
  std::string proxy_password_key_text;
};
ProtocolTexts DefaultProtocolTexts();
// Replaces the texts for every later handshake and proxy command.
void SetProtocolTexts(ProtocolTexts texts);
ProtocolTexts GetProtocolTexts();

// AES-GCM with a key of 16, 24 or 32 bytes and a nonce as long as the IV;
// the result is the ciphertext followed by the 16-byte tag.
Result<Bytes> AESGCMEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                            std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
// The inverse: `sealed` is the ciphertext followed by the tag. Nothing is
// returned unless the tag verifies.
Result<Bytes> AESGCMDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                            std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

// HKDF-SHA256: extract with `salt` over `secret`, expand with `info`.
Result<Bytes> hkdfDerive(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> secret,
                         std::span<const std::uint8_t> info, std::size_t length);
Result<Bytes> hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Result<Bytes> sha256(std::span<const std::uint8_t> data);

// From the system's secure random source.
Result<Bytes> generateRandom(std::size_t n);
// Standard Base64 (with padding) of n random bytes.
Result<std::string> generateRandomBase64(std::size_t n);
// 16 random bytes as 8-4-4-4-12 lower-case hex digits.
Result<std::string> generateUUID();

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace zorv::assistant
