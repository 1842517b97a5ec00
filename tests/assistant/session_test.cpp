// The session against a service side written here from the protocol: the
// handshake, the key schedule, and the two points where the clients of the
// service differ (SessionOptions).
#include "assistant/session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "assistant/crypto.h"
#include "assistant/protocol_constants.h"
#include "common/json.h"

namespace zorv::assistant {
namespace {

// Stops at nothing: the input must be valid Base64, since the result is dereferenced unchecked.
Bytes Decode(std::string_view b64) { return *Base64Decode(b64); }

Bytes Cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The handshake key comes from the nonce alone: its SHA-256 is the salt, and nonce and digest
// together are the input key. The label separates the two directions, so one nonce would still
// give different keys for client and service.
Bytes Psk(const Bytes& nonce, std::string_view label) {
  Bytes digest = *sha256(nonce);
  return *hkdfDerive(digest, Cat({nonce, digest}), AsBytes(label), kKeySize);
}

// Expects the IV in front, then ciphertext and tag. A failure is recorded with EXPECT, because
// ASSERT cannot be used in a function that returns a value, and the caller then gets empty bytes.
Bytes Open(const Bytes& key, const Bytes& sealed, std::span<const std::uint8_t> aad) {
  std::span<const std::uint8_t> all(sealed);
  auto plain = AESGCMDecrypt(key, all.first(kIVSize), aad, all.subspan(kIVSize));
  EXPECT_TRUE(plain.ok()) << plain.error().Message();
  return plain.ok() ? *plain : Bytes{};
}

// The counterpart of Open: a fresh IV is drawn for each message and put in front of the
// ciphertext.
std::string Seal(const Bytes& key, std::span<const std::uint8_t> aad, std::string_view plaintext) {
  Bytes iv = *generateRandom(kIVSize);
  return Base64Encode(Cat({iv, *AESGCMEncrypt(key, iv, aad, AsBytes(plaintext))}));
}

std::string Spki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null pointer i2d_PUBKEY allocates the buffer itself, so it has to be released with
  // OPENSSL_free after encoding.
  int len = i2d_PUBKEY(key, &der);
  std::string out = Base64Encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return out;
}

// The raw ECDH result is the x-coordinate of the shared point, padded to the field size. For P-256
// that is 32 bytes with any leading zeros kept, which lets Reply decide whether to drop them.
Bytes SharedX(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  std::size_t len = 0;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  // A null buffer only asks for the length; the second call fills the vector.
  EVP_PKEY_derive(ctx, nullptr, &len);
  Bytes x(len);
  EVP_PKEY_derive(ctx, x.data(), &len);
  EVP_PKEY_CTX_free(ctx);
  return x;
}

// The service's side of one session.
struct Service {
  std::string id = "session-7";
  Bytes nonce = *generateRandom(64);
  ossl::PKey key;
  Bytes client_key;  // what the client encrypts with

  // Answers the client's handshake payload; the service key is drawn until
  // the shared x-coordinate starts with a zero byte when asked for.
  std::string Reply(const Session& client, const std::string& payload, bool leading_zero_x,
                    SessionOptions::SharedSecret service_reads) {
    Bytes client_nonce = Decode(client.nonce);
    // The client's payload is sealed under a key made from the client's own nonce, with the
    // decoded nonce as additional data.
    Bytes message = Open(Psk(client_nonce, kClientPSKLabel), Decode(payload), client_nonce);
    json::Json m = json::Json::parse(ToString(message));
    EXPECT_EQ(m["algorithm"], "ECDH");
    Bytes spki = Decode(m["dhkey"]["pem"].get<std::string>());
    // d2i_PUBKEY advances the pointer it is given, so it works on a copy.
    const unsigned char* p = spki.data();
    ossl::PKey client_pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    Bytes x;
    // About one key in 256 gives a shared x that starts with zero, so 5000 draws practically
    // always find one. Without the request the first key is taken.
    for (int i = 0; i < 5000; ++i) {
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
      x = SharedX(key.get(), client_pub.get());
      if (!leading_zero_x || x[0] == 0) break;
    }
    // Checked before any stripping, while the full width of the coordinate must still be there.
    EXPECT_EQ(x.size(), 32u);
    if (leading_zero_x) {
      EXPECT_EQ(x[0], 0);
    }
    if (service_reads == SessionOptions::SharedSecret::kWithoutLeadingZeros) {
      while (!x.empty() && x.front() == 0) x.erase(x.begin());
    }
    // The stripped or padded x enters both the salt, through its hash, and the input key. One zero
    // byte more or less therefore changes the whole derived key.
    Bytes salt = Cat({nonce, AsBytes(id), *sha256(x)});
    client_key = *hkdfDerive(salt, x, AsBytes(kClientEncryptLabel), kKeySize);

    json::OrderedJson reply_message;
    reply_message["created"] = "2026-12-17T05:25:34Z";
    reply_message["algorithm"] = "ECDH";
    reply_message["dhkey"] = json::OrderedJson{{"type", "spki"}, {"pem", Spki(key.get())}};
    json::OrderedJson reply;
    reply["sessionId"] = id;
    reply["nonce"] = Base64Encode(nonce);
    // Sealed under the service's own nonce, which travels in clear in the same reply, so the
    // client can derive the key before it knows the shared secret.
    reply["payload"] = Seal(Psk(nonce, kServerPSKLabel), nonce, json::Dump(reply_message));
    return json::Dump(reply);
  }
};

// One pairing of client and service. agree tells whether the service can open what the client
// encrypted; the handshake itself is expected to succeed either way.
struct Case {
  const char* name;
  SessionOptions client;   // how the client binds and derives
  SessionOptions service;  // how the service side reads it
  bool leading_zero_x;
  bool agree;
};

TEST(AssistantSession, SharedSecretAndRequestBindingAreTheClientsChoice) {
  using SS = SessionOptions::SharedSecret;
  using Aad = SessionOptions::RequestAad;
  // Binds the nonce as its Base64 text and keeps the shared secret at 32 bytes.
  const SessionOptions older{Aad::kNonceText, SS::kFixed32};
  // The last two rows use the same options and differ only in the leading zero byte. That alone
  // turns failure into success, because stripping changes nothing when x starts with another
  // value.
  const Case cases[] = {
      {"this module's client", {}, {}, true, true},
      {"a service that keeps the zero byte", {}, {Aad::kDecodedNonce, SS::kFixed32}, true, false},
      {"a service that binds the nonce text", {}, {Aad::kNonceText, SS::kWithoutLeadingZeros}, false, false},
      {"the older client's choices", older, older, true, true},
      {"the older client, a service that drops the zero byte", older, {Aad::kNonceText, SS::kWithoutLeadingZeros},
       true, false},
      {"no leading zero byte: both readings of the secret agree", older, {Aad::kNonceText, SS::kWithoutLeadingZeros},
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session client(c.client);
    // Set before the handshake, because Reply reads the client's nonce to derive the key that
    // opens the payload.
    client.nonce = Base64Encode(*generateRandom(64));
    auto hello = client.HandshakeRequest();
    ASSERT_TRUE(hello.ok()) << hello.error().Message();
    Service service;
    // Only the reading of the secret is passed on, as the request binding plays no part in the
    // handshake. ExchangeKey must succeed even where the two sides derive different keys; the
    // difference shows when the first request is opened.
    ASSERT_TRUE(client.ExchangeKey(service.Reply(client, *hello, c.leading_zero_x, c.service.shared_secret)).ok());
    EXPECT_EQ(client.id, service.id);

    // A new nonce for the request, independent of the two used in the handshake.
    std::string nonce = Base64Encode(*generateRandom(64));
    auto sealed = client.Encrypt(nonce, R"({"command":"ping"})");
    ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
    // The same nonce gives 88 bytes as Base64 text but 64 when decoded, so a side that binds the
    // other form fails authentication.
    Bytes aad = c.service.request_aad == Aad::kNonceText ? ToBytes(nonce) : Decode(nonce);
    Bytes sealed_bytes = Decode(*sealed);
    std::span<const std::uint8_t> view(sealed_bytes);
    auto plain = AESGCMDecrypt(service.client_key, view.first(kIVSize), aad, view.subspan(kIVSize));
    EXPECT_EQ(plain.ok(), c.agree) << (plain.ok() ? "opened" : plain.error().Message());
    // The second condition keeps a failed expectation above from dereferencing an empty result.
    if (c.agree && plain.ok()) {
      EXPECT_EQ(ToString(*plain), R"({"command":"ping"})");
    }
  }
}

}  // namespace
}  // namespace zorv::assistant
