/*
 * These tests derive keychain items from freshly made certificates and check the facts the items
 * carry: key type, size, public key hash and object id. The expected hash is computed separately
 * from the certificate's key bits, so the code under test is not compared with itself. A second
 * test feeds byte strings that are not exactly one DER certificate and expects each to be refused.
 */
#include "platform/ctk/items.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>

#include "platform/ctk/cert_fixture.h"

namespace zorv::platform::ctk {
namespace {

using testing::MakeCertificate;
using testing::PublicKeyBits;
using testing::Sha1;

// The uncompressed form of an encoded P-256 point.
Bytes Uncompressed(const Bytes& point) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* p = EC_POINT_new(g);
  EC_POINT_oct2point(g, p, point.data(), point.size(), nullptr);
  // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes: a format byte and two coordinates.
  // The resize then trims to the length OpenSSL reports, which is 0 if the conversion fails.
  Bytes out(65);
  out.resize(EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr));
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return out;
}

TEST(KeychainItems, KeyFactsFollowFromTheCertificate) {
  struct Case {
    const char* kind;
    bool compressed;
    bool key_item;  // the platform makes key items for RSA and the NIST curves only
    KeyType type;
    int bits;
  };
  // For the two rows without a key item, type and bits are fillers: the loop moves on before
  // comparing them.
  const Case cases[] = {
      {"RSA-2048", false, true, KeyType::kRSA, 2048},
      {"RSA-3072", false, true, KeyType::kRSA, 3072},
      {"P-256", false, true, KeyType::kECSECPrimeRandom, 256},
      {"P-256", true, true, KeyType::kECSECPrimeRandom, 256},
      {"P-384", false, true, KeyType::kECSECPrimeRandom, 384},
      {"P-521", false, true, KeyType::kECSECPrimeRandom, 521},
      {"brainpoolP256r1", false, false, KeyType::kECSECPrimeRandom, 0},
      {"Ed25519", false, false, KeyType::kRSA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.compressed ? " compressed" : ""));
    Bytes der = MakeCertificate(c.kind, c.compressed);
    ASSERT_FALSE(der.empty());
    auto cert = Certificate::FromDer(der);
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->Der(), der);

    auto item = KeychainCertificate::Make(*cert, ObjectId(std::string("cred-1")));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->der, der);
    EXPECT_EQ(item->object_id, ObjectId(std::string("cred-1")));
    EXPECT_FALSE(item->label.has_value());

    auto key = KeychainKey::Make(*cert, ObjectId(std::string("cred-1")));
    ASSERT_EQ(key.has_value(), c.key_item);
    // key is empty for these rows, so the loop must leave before it is dereferenced.
    if (!c.key_item) continue;
    EXPECT_EQ(key->key_type, c.type);
    EXPECT_EQ(key->key_size_bits, c.bits);
    // The platform's hash: SHA-1 over the RSAPublicKey, or over the
    // uncompressed point, which are the SubjectPublicKeyInfo's key bits.
    Bytes bits = PublicKeyBits(der);
    // A compressed certificate holds a 33-byte point, but the expected hash covers the 65-byte
    // form, so both encodings of one key give the same hash.
    if (c.compressed) bits = Uncompressed(bits);
    EXPECT_EQ(key->public_key_hash, Sha1(bits));
    // A certificate does not grant uses here: the flags start false, and the caller sets what the
    // token can do.
    EXPECT_FALSE(key->can_sign || key->can_decrypt || key->can_perform_key_exchange || key->suitable_for_login);
    EXPECT_TRUE(key->constraints.empty());
  }
}

TEST(KeychainItems, OnlyOneWholeDerCertificateIsACertificate) {
  Bytes der = MakeCertificate("P-256");
  Bytes trailing = der;
  trailing.push_back(0);
  // The outer length field still promises the byte that was cut off. The trailing case is the
  // reverse: a complete certificate followed by a byte that a DER parser would leave unread.
  Bytes truncated(der.begin(), der.end() - 1);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"trailing byte", trailing},
      {"truncated", truncated},
      {"not DER", ToBytes("-----BEGIN CERTIFICATE-----")},
      {"a bare SEQUENCE", {0x30, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Certificate::FromDer(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace zorv::platform::ctk
