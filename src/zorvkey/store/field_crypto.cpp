/*
 * Turns a machine identifier, a user part and a salt into a field key, and uses that key to seal
 * and open short secret texts. DeriveKey runs first; its result is passed by the caller to Encrypt
 * and Decrypt, which keep no state between calls and reject a key of the wrong size before
 * touching OpenSSL. Both must agree on the byte layout and the associated data, or authentication
 * fails. Failures come back as Error values.
 */
#include "zorvkey/store/field_crypto.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/ossl.h"
#include "log/log.h"
#include "platform/machine_id.h"

namespace zorv::store {
namespace {

// All three costs feed into the Argon2 output, so changing one yields a different key from the
// same inputs and existing fields stop decrypting. The memory cost is in KiB: 32 * 1024 is 32 MiB
// per derivation.
constexpr std::uint32_t kArgonPasses = 3;
constexpr std::uint32_t kArgonMemoryKiB = 32 * 1024;
constexpr std::uint32_t kArgonLanes = 4;

std::string AccountName() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; the search then starts at 1024 bytes and
  // doubles on ERANGE, up to and including 1 MiB.
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
  while (size <= (std::size_t{1} << 20)) {
    std::vector<char> buf(size);
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    // A zero result with a null entry means that the user ID has no account. The name points into
    // buf, so it must be copied into the returned string before buf goes away.
    if (rc == 0 && found != nullptr && found->pw_name != nullptr) return found->pw_name;
    return {};
  }
  return {};
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

Status CheckKey(std::span<const std::uint8_t> key) {
  if (key.size() != kFieldKeySize) return Error("invalid key size " + std::to_string(key.size()));
  return Ok();
}

}  // namespace

Result<std::string> GetMachineID() { return platform::PlatformUUID(); }

std::string KeyUserPart() {
  // The account of the process, not the environment: a caller cannot pick
  // another user's key by setting USER.
  std::string user = AccountName();
  // Whichever source answers becomes part of the key, so a process that falls through to another
  // source with a different value derives a different key.
  if (user.empty()) user = Env("USER");
  if (user.empty()) user = Env("USERNAME");
  if (user.empty()) user = Env("HOME");
  if (user.empty()) log::Warn("Username not available, using machine-only encryption");
  return user;
}

Result<Bytes> DeriveKey(std::string_view machine_id, std::span<const std::uint8_t> salt) {
  if (machine_id.empty()) return Error("machine ID cannot be empty");
  std::string password = std::string(machine_id) + ":" + KeyUserPart();
  // argon2_context takes a mutable salt pointer, hence the copy of the read-only span.
  Bytes salt_copy(salt.begin(), salt.end());
  Bytes key(kFieldKeySize);

  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = salt_copy.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  ctx.t_cost = kArgonPasses;
  ctx.m_cost = kArgonMemoryKiB;
  ctx.lanes = kArgonLanes;
  ctx.threads = kArgonLanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  // Wiped before the result is checked, so that success and failure both clear the password.
  OPENSSL_cleanse(password.data(), password.size());
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    return Error(std::string("argon2id: ") + argon2_error_message(rc));
  }
  return key;
}

Result<Bytes> RandomBytes(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes_ex(ossl::LibCtx(), out.data(), n, 0) != 1) {
    return Error("random source failed: " + ossl::LastError());
  }
  return out;
}

// The output is sized up front: a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes, returned as 66
// hex digits.
Result<std::string> Encrypt(std::string_view plaintext, std::span<const std::uint8_t> key) {
  if (Status k = CheckKey(key); !k.ok()) return k.error();
  ossl::Cipher cipher(EVP_CIPHER_fetch(ossl::LibCtx(), "AES-256-GCM", nullptr));
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return Error("aes-256-gcm unavailable: " + ossl::LastError());
  // Each call needs a fresh nonce: repeating one under the same key breaks GCM's secrecy and
  // authentication.
  auto nonce = RandomBytes(kFieldNonceSize);
  if (!nonce.ok()) return nonce.error();

  const Bytes ad(kFieldAssociatedData.begin(), kFieldAssociatedData.end());
  Bytes out(kFieldNonceSize + plaintext.size() + kFieldTagSize);
  std::copy(nonce->begin(), nonce->end(), out.begin());
  int len = 0;
  bool ok = EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce->data(), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  // len now holds the associated data's length, so the ciphertext count is kept apart and stays 0
  // for an empty plaintext.
  std::size_t written = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out.data() + kFieldNonceSize, &len,
                           reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                           static_cast<int>(plaintext.size())) == 1;
    written = static_cast<std::size_t>(len);
  }
  // GCM's final step adds no ciphertext, but the tag can be read only after it.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + kFieldNonceSize + written, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kFieldTagSize),
                           out.data() + kFieldNonceSize + plaintext.size()) == 1;
  if (!ok) return Error("encryption failed: " + ossl::LastError());
  return HexLower(out);
}

Result<std::string> Decrypt(std::string_view field, std::span<const std::uint8_t> key) {
  if (Status k = CheckKey(key); !k.ok()) return k.error();
  auto raw = HexDecode(field);
  if (!raw) return Error("invalid hexadecimal text");
  if (raw->size() < kFieldNonceSize) return Error("ciphertext too short");
  if (raw->size() < kFieldNonceSize + kFieldTagSize) return Error("message authentication failed");

  ossl::Cipher cipher(EVP_CIPHER_fetch(ossl::LibCtx(), "AES-256-GCM", nullptr));
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return Error("aes-256-gcm unavailable: " + ossl::LastError());
  const Bytes ad(kFieldAssociatedData.begin(), kFieldAssociatedData.end());
  const std::uint8_t* nonce = raw->data();
  const std::uint8_t* body = raw->data() + kFieldNonceSize;
  // Exactly 28 bytes leave a body of 0, which is a valid encrypted empty text.
  std::size_t body_len = raw->size() - kFieldNonceSize - kFieldTagSize;
  Bytes tag(body + body_len, body + body_len + kFieldTagSize);

  std::string plain(body_len, '\0');
  int len = 0;
  bool ok = EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce, nullptr) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  std::size_t written = 0;
  if (ok && body_len > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(plain.data()), &len, body,
                           static_cast<int>(body_len)) == 1;
    written = static_cast<std::size_t>(len);
  }
  if (!ok) return Error("decryption failed: " + ossl::LastError());
  // The expected tag must be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kFieldTagSize), tag.data()) != 1) {
    return Error("decryption failed: " + ossl::LastError());
  }
  // The plaintext is only handed out once the tag has been checked.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<std::uint8_t*>(plain.data()) + written, &len) != 1) {
    // These bytes were decrypted but failed authentication, so they are erased before the buffer
    // is freed.
    OPENSSL_cleanse(plain.data(), plain.size());
    ossl::LastError();  // clears the queue
    return Error("message authentication failed");
  }
  return plain;
}

}  // namespace zorv::store
