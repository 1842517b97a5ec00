/*
 * Agrees on session keys with the local service and then encrypts and decrypts messages with them.
 * HandshakeRequest makes an EC key pair and seals the public half under a key derived from the
 * client's nonce. ExchangeKey opens the reply under a key derived from the service's nonce, checks
 * the service's public key and passes it to DeriveSessionKeys, which produces one key for each
 * direction. Encrypt and Decrypt refuse to work before the session is initialized. Temporary keys
 * and the shared secret are wiped as soon as they have been used.
 */
#include "assistant/session.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <ctime>

#include "assistant/crypto.h"
#include "assistant/wire.h"
#include "common/json.h"
#include "common/time_text.h"

namespace zorv::assistant {
namespace {

// Reads OpenSSL's error queue, so call it straight after the failed call.
Error Failed(std::string_view what) { return Error(ossl::LastError(what)); }

// Joins the parts without lengths or separators. The service must join the same parts in the same
// order to reach the same keys.
Bytes Concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void Wipe(Bytes& b) {
  // Has to precede clear(), after which the size is zero and nothing would be erased.
  // OPENSSL_cleanse is used because a plain memset before a release may be optimised away.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// The pre-shared key of a handshake nonce: HKDF with salt SHA-256(nonce)
// over nonce || SHA-256(nonce).
Result<Bytes> PreSharedKey(const Bytes& nonce, std::string_view label) {
  auto digest = sha256(nonce);
  if (!digest.ok()) return digest.error();
  Bytes secret = Concat({nonce, *digest});
  // A 16-byte nonce gives a 48-byte secret and a 32-byte salt. The label alone separates the
  // client's key from the service's for the same nonce.
  auto key = hkdfDerive(*digest, secret, AsBytes(label), kKeySize);
  Wipe(secret);
  return key;
}

Result<Bytes> DecodeBase64(std::string_view text) {
  auto raw = Base64Decode(text);
  if (!raw) return Error("illegal base64 data");
  return *raw;
}

// Opens IV || ciphertext || tag; too short a payload is refused before it
// is cut up.
Result<Bytes> OpenPayload(std::span<const std::uint8_t> key, const Bytes& payload,
                          std::span<const std::uint8_t> aad) {
  if (payload.size() < kMinEncryptedSize) return Error("encrypted data too short");
  std::span<const std::uint8_t> all(payload);
  // The tag stays attached to the ciphertext, as AESGCMDecrypt expects: a 60-byte payload splits
  // into a 16-byte IV and 44 bytes, of which 28 are ciphertext.
  auto plain = AESGCMDecrypt(key, all.first(kIVSize), aad, all.subspan(kIVSize));
  if (!plain.ok()) return Error::Wrap("AESGCMDecrypt", plain.error());
  return plain;
}

// IV || ciphertext || tag in Base64.
Result<std::string> SealPayload(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                                std::span<const std::uint8_t> plaintext, std::string_view failure) {
  // A fresh IV for each message, since several messages go out under the same session key. It
  // travels in front of the ciphertext because the receiver needs it.
  auto iv = generateRandom(kIVSize);
  if (!iv.ok()) return Error::Wrap("generate IV", iv.error());
  auto sealed = AESGCMEncrypt(key, *iv, aad, plaintext);
  if (!sealed.ok()) return Error::Wrap(std::string(failure), sealed.error());
  if (sealed->size() < kTagSize) return Error("encrypted data too short");
  // 20 bytes of plaintext become 16 + 20 + 16 = 52 bytes, or 72 Base64 characters.
  return Base64Encode(Concat({*iv, *sealed}));
}

// The service's key from its handshake message: a valid point on P-256.
Result<ossl::PKey> ServiceKey(const std::string& plaintext) {
  auto msg = wire::Parse(plaintext);
  if (!msg.ok()) return Error::Wrap("parse server handshake message", msg.error());
  std::string algorithm, type, pem;
  Status s = wire::CheckRecord(*msg);
  if (s.ok()) s = wire::CheckTime(*msg, "created");
  if (s.ok()) s = wire::ReadString(*msg, "algorithm", &algorithm);
  // If this stays null, type and pem stay empty, and the absent key is caught when pem is decoded
  // or parsed.
  const json::Json* dhkey = nullptr;
  if (s.ok()) {
    auto d = wire::ReadObject(*msg, "dhkey");
    if (d.ok()) {
      dhkey = *d;
    } else {
      s = d.error();
    }
  }
  if (s.ok() && dhkey != nullptr) s = wire::ReadString(*dhkey, "type", &type);
  if (s.ok() && dhkey != nullptr) s = wire::ReadString(*dhkey, "pem", &pem);
  if (!s.ok()) return Error::Wrap("parse server handshake message", s.error());

  auto der = DecodeBase64(pem);
  if (!der.ok()) return Error::Wrap("decode server public key", der.error());
  // d2i_PUBKEY_ex moves p past what it has read, so the comparison below finds bytes left over
  // after the key. The start is taken from der again for that reason.
  const unsigned char* p = der->data();
  ossl::PKey key(d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(der->size()), ossl::LibCtx(), nullptr));
  if (!key) return Error::Wrap("parse server public key", Failed("invalid SubjectPublicKeyInfo"));
  if (p != der->data() + der->size()) {
    return Error::Wrap("parse server public key", Error("trailing data after the public key"));
  }
  if (EVP_PKEY_is_a(key.get(), "EC") != 1) return Error("server public key is not ECDSA");
  char group[64] = {0};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    // Empties OpenSSL's error queue, so that a later failure doesn't report this one.
    ossl::LastError();
    return Error("server public key is not on curve P-256");
  }
  // Must pass before the key is used for key agreement: it refuses the point at infinity,
  // coordinates out of range and points off the curve.
  ossl::PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(ossl::LibCtx(), key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ossl::LastError();
    return Error("server public key is not a valid P-256 point");
  }
  return key;
}

}  // namespace

Session::~Session() {
  Wipe(clientEncryptKey);
  Wipe(serverDecryptKey);
}

// Needs the session's nonce to be set, in Base64. Each call replaces the key pair, so a reply to
// an earlier request no longer leads to matching keys. The result is the sealed payload only,
// without the envelope.
Result<std::string> Session::HandshakeRequest() {
  clientKeyPair.reset(EVP_PKEY_Q_keygen(ossl::LibCtx(), nullptr, "EC", "P-256"));
  if (!clientKeyPair) return Error::Wrap("generate key pair", Failed("EC key generation failed"));
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the buffer itself; it must be released with OPENSSL_free,
  // once the Base64 copy exists.
  int der_len = i2d_PUBKEY(clientKeyPair.get(), &der);
  if (der_len <= 0) return Error::Wrap("encode public key", Failed("DER encoding failed"));
  std::string spki = Base64Encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(der_len)));
  OPENSSL_free(der);

  std::string message;
  try {
    json::OrderedJson m;
    // Ordered JSON keeps the order of insertion, so the assignments fix the layout of the text.
    // This form has its keys in alphabetical order, inside dhkey too; the other puts created
    // before algorithm and type before pem. The time format differs as well.
    if (options_.message == SessionOptions::Message::kSortedLocalMillis) {
      m["algorithm"] = "ECDH";
      m["created"] = FormatLocalMillis(Now());
      m["dhkey"] = json::OrderedJson{{"pem", spki}, {"type", "spki"}};
    } else {
      m["created"] = FormatCreated(Now());
      m["algorithm"] = "ECDH";
      m["dhkey"] = json::OrderedJson{{"type", "spki"}, {"pem", spki}};
    }
    message = json::Dump(m);
  } catch (const json::Json::exception& e) {
    return Error::Wrap("marshal handshake message", Error(e.what()));
  }

  auto nb = DecodeBase64(nonce);
  if (!nb.ok()) return Error::Wrap("decode nonce", nb.error());
  auto psk = PreSharedKey(*nb, GetProtocolTexts().client_psk_label);
  if (!psk.ok()) return Error::Wrap("hkdf", psk.error());
  // The decoded nonce is authenticated along with the message, so the payload opens only together
  // with the nonce it was made for.
  auto payload = SealPayload(*psk, *nb, AsBytes(message), "encrypt handshake message");
  Wipe(*psk);
  return payload;
}

Status Session::ExchangeKey(std::string_view body) {
  auto reply = wire::Parse(wire::Unwrap(body));
  if (reply.ok()) {
    // A failed record check is moved into reply, so that it gets the same error prefix as a parse
    // failure.
    if (Status s = wire::CheckRecord(*reply); !s.ok()) reply = s.error();
  }
  if (!reply.ok()) return Error::Wrap("parse handshake response", reply.error());
  const json::Json& r = *reply;
  // Returns null for an absent field and for one that isn't a string, so both count as missing.
  // The pointer refers into reply and is valid only as long as that lives.
  auto text = [&](const char* key) -> const std::string* {
    if (!r.is_object()) return nullptr;
    auto it = r.find(key);
    return it != r.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };

  // Has to happen before the keys are derived, because id is part of their salt. A reply without
  // sessionId leaves the present id in use.
  if (const std::string* sid = text("sessionId")) id = *sid;
  const std::string* payload = text("payload");
  const std::string* service_nonce = text("nonce");

  if (payload == nullptr || payload->empty()) {
    // Keys from a nonce sent in the clear would protect nothing: a reply
    // without the service's key is refused.
    if (service_nonce == nullptr || service_nonce->empty()) return Error("missing nonce in handshake response");
    return Error("handshake response without key exchange");
  }
  if (service_nonce == nullptr) return Error("missing nonce in handshake response");
  auto sb = DecodeBase64(*service_nonce);
  if (!sb.ok()) return Error::Wrap("decode nonce", sb.error());
  auto sealed = DecodeBase64(*payload);
  if (!sealed.ok()) return Error::Wrap("decode payload", sealed.error());
  // Mirrors HandshakeRequest with the service's nonce and the service's label.
  auto psk = PreSharedKey(*sb, GetProtocolTexts().server_psk_label);
  if (!psk.ok()) return Error::Wrap("hkdf server key", psk.error());
  auto plain = OpenPayload(*psk, *sealed, *sb);
  Wipe(*psk);
  if (!plain.ok()) return plain.error();
  auto key = ServiceKey(ToString(*plain));
  if (!key.ok()) return key.error();
  if (Status s = DeriveSessionKeys(*sb, key->get()); !s.ok()) return s;
  // Set last, so a failure in any earlier step leaves the status as it was.
  status = std::string(kStatusInitialized);
  return Ok();
}

Status Session::DeriveSessionKeys(const Bytes& service_nonce, EVP_PKEY* service_key) {
  // HandshakeRequest must have run: the private key made there belongs to the public key the
  // service has used.
  if (!clientKeyPair) return Error("ecdh: no client key pair");
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(ossl::LibCtx(), clientKeyPair.get(), nullptr));
  std::size_t len = 0;
  // The final 1 has OpenSSL validate the peer key. The derive call with a null buffer only reports
  // the size needed, which is 32 bytes for P-256; the next one writes the secret.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), service_key, 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return Error::Wrap("ecdh", Failed("key agreement failed"));
  }
  Bytes x(len);
  if (EVP_PKEY_derive(ctx.get(), x.data(), &len) != 1) return Error::Wrap("ecdh", Failed("key agreement failed"));
  x.resize(len);
  // Both sides must treat leading zeros alike. A secret starting 00 00 7f shrinks from 32 to 30
  // bytes here; about one secret in 256 starts with a zero byte, so a mismatch would show up only
  // now and then.
  if (options_.shared_secret == SessionOptions::SharedSecret::kWithoutLeadingZeros) {
    // The x-coordinate as a number: leading zero bytes are not part of it.
    std::size_t zeros = 0;
    while (zeros < x.size() && x[zeros] == 0) ++zeros;
    x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(zeros));
  }

  auto digest = sha256(x);
  if (!digest.ok()) {
    Wipe(x);
    return Error::Wrap("ecdh", digest.error());
  }
  // A 16-byte nonce and a 36-character id give 16 + 36 + 32 = 84 bytes of salt. A different id on
  // either side yields different keys.
  Bytes salt = Concat({service_nonce, AsBytes(id), *digest});
  // One copy serves both derivations, so a concurrent SetProtocolTexts can't mix old and new
  // labels. Secret and salt are the same for both keys; only the label tells the directions apart.
  ProtocolTexts texts = GetProtocolTexts();
  auto client_key = hkdfDerive(salt, x, AsBytes(texts.client_encrypt_label), kKeySize);
  auto server_key = hkdfDerive(salt, x, AsBytes(texts.server_encrypt_label), kKeySize);
  // Wiped before the results are checked, so the error returns below are covered too.
  Wipe(x);
  if (!client_key.ok()) return Error::Wrap("hkdf client-encrypt", client_key.error());
  if (!server_key.ok()) return Error::Wrap("hkdf server-encrypt", server_key.error());
  // Stored only once both derivations have succeeded, so the session never holds a new key for one
  // direction and an old one for the other.
  clientEncryptKey = std::move(client_key).value();
  serverDecryptKey = std::move(server_key).value();
  return Ok();
}

Result<std::string> Session::Encrypt(std::string_view nonce_text, std::string_view plaintext) {
  if (!Initialized()) return Error("session not initialized");
  // The option decides whether the nonce is authenticated as its Base64 characters or as the
  // decoded bytes. For a 16-byte nonce that is 24 characters against 16 bytes, and the service
  // must use the same form.
  if (options_.request_aad == SessionOptions::RequestAad::kNonceText) {
    return SealPayload(clientEncryptKey, AsBytes(nonce_text), AsBytes(plaintext), "AESGCMEncrypt");
  }
  auto aad = DecodeBase64(nonce_text);
  if (!aad.ok()) return Error::Wrap("decode nonce", aad.error());
  return SealPayload(clientEncryptKey, *aad, AsBytes(plaintext), "AESGCMEncrypt");
}

// The additional data is always the decoded nonce here; the request_aad option affects Encrypt
// alone.
Result<std::string> Session::Decrypt(std::string_view nonce_text, std::string_view encrypted_payload) {
  if (!Initialized()) return Error("session not initialized");
  auto aad = DecodeBase64(nonce_text);
  if (!aad.ok()) return Error::Wrap("decode nonce", aad.error());
  auto sealed = DecodeBase64(encrypted_payload);
  if (!sealed.ok()) return Error::Wrap("decode encrypted data", sealed.error());
  auto plain = OpenPayload(serverDecryptKey, *sealed, *aad);
  if (!plain.ok()) return plain.error();
  return ToString(*plain);
}

std::string FormatCreated(SystemTime t) {
  // floor rounds down even before 1970, so the fraction is never negative: -0.25 s becomes second
  // -1 and 750,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return FormatRFC3339Local(secs.time_since_epoch().count(), nanos);
}

std::string FormatLocalMillis(SystemTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Cuts off what is below a millisecond and doesn't round, so 999.9 ms stays 999 and can't spill
  // into the next second.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm local{};
  // localtime_r fills a buffer of the caller's, where localtime would share one between threads.
  localtime_r(&tt, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  // Padded to three digits, so 7 ms reads as .007. The text carries no time zone.
  return fmt::format("{}.{:03d}", buf, static_cast<int>(millis));
}

}  // namespace zorv::assistant
