// Encryption of the token store's secret fields.
//
// The field key is Argon2id over "<machine id>:<user part>" and a stored
// salt; each field is AES-256-GCM under that key, kept as lower-case hex of
// nonce || ciphertext || tag.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/result.h"

namespace zorv::store {

inline constexpr std::size_t kFieldKeySize = 32;
inline constexpr std::size_t kFieldNonceSize = 12;
inline constexpr std::size_t kFieldTagSize = 16;

// Associated data bound into every field. Changing it makes every stored
// field undecryptable (the store then resets itself).
inline constexpr std::string_view kFieldAssociatedData = "zorvkey-token-fields-v1.0";
static_assert(kFieldAssociatedData.size() == 25);

// The hardware identifier, or "failed to retrieve machine identifier".
Result<std::string> GetMachineID();

// The user part of the key: the process's account name, else $USER, else
// $USERNAME, else the home directory, else empty (with a warning).
std::string KeyUserPart();

// The 32-byte field key for this machine identifier, this process's user
// part and the salt.
Result<Bytes> DeriveKey(std::string_view machine_id, std::span<const std::uint8_t> salt);

Result<std::string> Encrypt(std::string_view plaintext, std::span<const std::uint8_t> key);
Result<std::string> Decrypt(std::string_view field, std::span<const std::uint8_t> key);

// Bytes from the cryptographic random source.
Result<Bytes> RandomBytes(std::size_t n);

}  // namespace zorv::store
