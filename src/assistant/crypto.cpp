/*
 * Wraps OpenSSL's AES-GCM, HKDF, HMAC, SHA-256 and random generator, turning their failures into
 * error results. Each operation fetches its algorithm from the shared library context and works in
 * a context of its own, so the one state kept here between calls is the set of protocol texts,
 * guarded by a reader-writer lock. Encryption and decryption take the same path: the key length
 * picks the cipher, then key and IV are set, then the additional data goes in, then the message,
 * and the tag comes last. GCM depends on that order.
 */
#include "assistant/crypto.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <mutex>
#include <shared_mutex>

#include "assistant/protocol_constants.h"
#include "common/ossl.h"

namespace zorv::assistant {
namespace {

// Guards the object behind Texts(). That function takes no lock itself, so a caller must hold this
// one for as long as it uses the reference.
std::shared_mutex g_texts_mu;
ProtocolTexts& Texts() {
  // Built from the defaults on first use. C++ runs this initialisation once even when two readers
  // arrive together, so a shared lock is enough for a first read.
  static ProtocolTexts texts = DefaultProtocolTexts();
  return texts;
}

using Kdf = std::unique_ptr<EVP_KDF, ossl::Deleter<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, ossl::Deleter<EVP_KDF_CTX_free>>;
using Mac = std::unique_ptr<EVP_MAC, ossl::Deleter<EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, ossl::Deleter<EVP_MAC_CTX_free>>;

// Picks the AES variant from the key length alone: 32 bytes give AES-256, while 20 bytes are
// refused. InitGcm hands OpenSSL a key pointer without a length, so this match is what keeps it
// from reading past the key.
Result<ossl::Cipher> GcmFor(std::size_t key_size) {
  const char* name = nullptr;
  switch (key_size) {
    case 16: name = "AES-128-GCM"; break;
    case 24: name = "AES-192-GCM"; break;
    case 32: name = "AES-256-GCM"; break;
    default: return Error(fmt::format("crypto/aes: invalid key size {}", key_size));
  }
  ossl::Cipher cipher(EVP_CIPHER_fetch(ossl::LibCtx(), name, nullptr));
  if (!cipher) return Error(ossl::LastError("AES-GCM unavailable"));
  return cipher;
}

// Sets key and an IV of any length (GCM takes nonces other than 12 bytes).
bool InitGcm(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t> iv, bool encrypt) {
  std::size_t iv_len = iv.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &iv_len), OSSL_PARAM_END};
  // Two calls are needed because OpenSSL assumes a 12-byte GCM nonce. The first sets the cipher
  // and the IV length, the second reads that many bytes from the IV pointer; with the protocol's
  // 16-byte IVs, a single default setup would use only 12 of them.
  return EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, params) == 1 &&
         EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) == 1;
}

// A null output pointer tells OpenSSL that the input is authenticated but not encrypted. It must
// run after InitGcm and before any message bytes.
bool UpdateAad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
  int len = 0;
  return aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

ProtocolTexts DefaultProtocolTexts() {
  return ProtocolTexts{std::string(kClientPSKLabel), std::string(kServerPSKLabel), std::string(kClientEncryptLabel),
                       std::string(kServerEncryptLabel), std::string(kProxyPasswordKeyText)};
}

void SetProtocolTexts(ProtocolTexts texts) {
  // Waits for running readers. Copies they have already taken keep the old texts.
  std::unique_lock lock(g_texts_mu);
  Texts() = std::move(texts);
}

ProtocolTexts GetProtocolTexts() {
  std::shared_lock lock(g_texts_mu);
  // The return value is copied while the lock is held; a reference would let the caller read
  // during a later replacement.
  return Texts();
}

// The caller must never reuse an IV under the same key, as GCM loses its protection then; nothing
// here checks for it. A 100-byte plaintext gives 116 bytes, an empty one gives just the 16-byte
// tag.
Result<Bytes> AESGCMEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                            std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  auto cipher = GcmFor(key.size());
  if (!cipher.ok()) return cipher.error();
  if (iv.empty()) return Error("cipher: the nonce can't have zero length");
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !InitGcm(ctx.get(), cipher->get(), key, iv, true) || !UpdateAad(ctx.get(), aad)) {
    return Error(ossl::LastError("cipher setup failed"));
  }
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  std::size_t written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return Error(ossl::LastError("encryption failed"));
    }
    written = static_cast<std::size_t>(len);
  }
  // The tag exists only after the final step, so the order of these two calls matters. GCM doesn't
  // pad, so the ciphertext is as long as the plaintext and the tag starts at plaintext.size().
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1) {
    return Error(ossl::LastError("encryption failed"));
  }
  return out;
}

Result<Bytes> AESGCMDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                            std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  auto cipher = GcmFor(key.size());
  if (!cipher.ok()) return cipher.error();
  if (iv.empty()) return Error("cipher: the nonce can't have zero length");
  // Must come before the subtraction, which would wrap around for a shorter input. The message is
  // that of a failed tag, so a caller sees no difference. Exactly 16 bytes pass and stand for an
  // empty plaintext.
  if (sealed.size() < kTagSize) return Error("cipher: message authentication failed");
  std::size_t body = sealed.size() - kTagSize;
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !InitGcm(ctx.get(), cipher->get(), key, iv, false) || !UpdateAad(ctx.get(), aad)) {
    return Error(ossl::LastError("cipher setup failed"));
  }
  Bytes out(body);
  int len = 0;
  std::size_t written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1) {
      return Error(ossl::LastError("decryption failed"));
    }
    written = static_cast<std::size_t>(len);
  }
  // OpenSSL takes the expected tag through a non-const pointer, hence the copy. It has to be set
  // before the final step, which compares it.
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return Error(ossl::LastError("decryption failed"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
    // The update step has already written plaintext that is now known to be unauthenticated, so it
    // is erased before the buffer is freed.
    OPENSSL_cleanse(out.data(), out.size());
    ossl::LastError();  // clears the queue
    return Error("cipher: message authentication failed");
  }
  return out;
}

// No mode is set, so OpenSSL runs both extract and expand. HKDF with SHA-256 can yield at most 255
// * 32 = 8160 bytes; a longer request fails in the derive call.
Result<Bytes> hkdfDerive(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> secret,
                         std::span<const std::uint8_t> info, std::size_t length) {
  Kdf kdf(EVP_KDF_fetch(ossl::LibCtx(), "HKDF", nullptr));
  if (!kdf) return Error(ossl::LastError("HKDF unavailable"));
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Error(ossl::LastError("HKDF unavailable"));
  char digest[] = "SHA256";
  // OSSL_PARAM wants non-const pointers; the values are only read.
  auto* salt_p = const_cast<std::uint8_t*>(salt.data());
  auto* secret_p = const_cast<std::uint8_t*>(secret.data());
  auto* info_p = const_cast<std::uint8_t*>(info.data());
  // Room for digest, key, salt, info and the end marker. Empty salt and info are left out, which
  // HKDF treats as 32 zero bytes and as an empty text; with both absent the end marker lands in
  // params[2].
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret_p, secret.size());
  if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_p, salt.size());
  if (!info.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_p, info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return Error(ossl::LastError("HKDF failed"));
  }
  return out;
}

Result<Bytes> hmacSHA256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Mac mac(EVP_MAC_fetch(ossl::LibCtx(), "HMAC", nullptr));
  if (!mac) return Error(ossl::LastError("HMAC unavailable"));
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return Error(ossl::LastError("HMAC unavailable"));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // HMAC takes an empty key; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* key_p = key.empty() ? &kNoKey : key.data();
  Bytes out(32);
  std::size_t out_len = 0;
  // An empty message skips the update but still gets a valid MAC from init and final.
  if (EVP_MAC_init(ctx.get(), key_p, key.size(), params) != 1 ||
      (!message.empty() && EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1) ||
      EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1) {
    return Error(ossl::LastError("HMAC failed"));
  }
  out.resize(out_len);
  return out;
}

Result<Bytes> sha256(std::span<const std::uint8_t> data) {
  ossl::Md md(EVP_MD_fetch(ossl::LibCtx(), "SHA256", nullptr));
  if (!md) return Error(ossl::LastError("SHA-256 unavailable"));
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr) != 1) {
    return Error(ossl::LastError("SHA-256 failed"));
  }
  out.resize(len);
  return out;
}

// Zero bytes give an empty result without asking the random source. Otherwise the buffer is
// returned only if it was filled completely.
Result<Bytes> generateRandom(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes_ex(ossl::LibCtx(), out.data(), n, 0) != 1) {
    return Error(ossl::LastError("random source failed"));
  }
  return out;
}

// n counts the raw bytes, not the characters: 16 bytes become 24 characters.
Result<std::string> generateRandomBase64(std::size_t n) {
  auto raw = generateRandom(n);
  if (!raw.ok()) return raw.error();
  return Base64Encode(*raw);
}

Result<std::string> generateUUID() {
  auto raw = generateRandom(16);
  if (!raw.ok()) return raw.error();
  std::string hex = HexLower(*raw);
  // The 32 hex digits are cut at offsets 8, 12, 16 and 20. All 128 bits stay random; no version or
  // variant bits are set.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace zorv::assistant
