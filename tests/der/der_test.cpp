/*
 * Checks the conversion of ECDSA signatures between fixed-width r || s and DER against OpenSSL,
 * then the strictness of the DER reader and of object identifiers. Random signatures go from raw
 * to DER and back, and must match at both steps; the tables of bad input pin the exact error text.
 */
#include "der/der.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <random>

#include "common/encoding.h"

namespace zorv::der {
namespace {

// OpenSSL's encoding of r || s, the reference the bridge's peers parse.
Bytes OpensslSig(const Bytes& raw) {
  const std::size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
  // set0 hands r and s over to sig, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, and the caller frees it.
  int len = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

TEST(EcdsaSignatureForms, BothDirectionsAgreeWithOpenssl) {
  std::mt19937 rng(7);
  for (std::size_t size : {32u, 48u, 66u}) {
    for (int round = 0; round < 200; ++round) {
      Bytes raw(2 * size);
      for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
      // Leading zero bytes and high bits are where encodings go wrong.
      switch (round % 5) {
        case 0: raw[0] = 0; raw[1] = 0; break;
        // A DER integer is signed, so a first byte of 0x80 or more gets a 00 before it.
        case 1: raw[0] |= 0x80; raw[size] |= 0x80; break;
        // An r of zero still takes one content byte: 02 01 00.
        case 2: std::fill(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(size), 0); break;
        // 00 7f must shrink to a number starting with 7f, with no 00 kept for the sign.
        case 3: raw[size] = 0; raw[size + 1] = 0x7F; break;
        default: break;
      }
      auto sig = EcdsaRawToSig(raw);
      ASSERT_TRUE(sig.ok());
      EXPECT_EQ(*sig, OpensslSig(raw)) << HexLower(raw);
      // DER drops leading zeros, so the width has to be passed in to put them back.
      auto back = EcdsaSigToRaw(*sig, size);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ(*back, raw);
    }
  }
}

TEST(EcdsaSignatureForms, Refusals) {
  EXPECT_FALSE(EcdsaRawToSig(Bytes{1, 2, 3}).ok());
  EXPECT_FALSE(EcdsaRawToSig(Bytes{}).ok());
  struct Case {
    Bytes sig;
    std::string error;
  } cases[] = {
      {{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00}, "trailing data after the signature"},
      {{0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00}, "trailing data in the signature"},
      {{0x30, 0x06, 0x02, 0x01, 0x81, 0x02, 0x01, 0x01}, "negative integer r"},
      {{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x00}, "data truncated"},
      {{0x30, 0x08, 0x02, 0x03, 0x01, 0x02, 0x03, 0x02, 0x01, 0x01}, "r is longer than the curve's 2 bytes"},
      {{0x30, 0x80, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00, 0x00}, "indefinite length found (not DER)"},
      {{0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, "tags don't match: expected SEQUENCE (tag 48), found tag 49"},
  };
  // The width of 2 makes the three-byte r too long. The first two cases differ only in the outer
  // length: 06 leaves the last 00 after the sequence, 07 takes it inside.
  for (const auto& c : cases) {
    auto raw = EcdsaSigToRaw(c.sig, 2);
    ASSERT_FALSE(raw.ok()) << HexLower(c.sig);
    EXPECT_EQ(raw.error().Message(), c.error);
  }
}

TEST(Reading, LengthsMustBeDefiniteAndMinimal) {
  struct Case {
    Bytes in;
    std::string error;  // empty: read
  } cases[] = {
      {{0x04, 0x01, 0xAA}, ""},
      {{0x04, 0x81, 0x01, 0xAA}, "non-minimal length"},
      {{0x04, 0x82, 0x00, 0x81}, "superfluous leading zeros in length"},
      {{0x04, 0x80}, "indefinite length found (not DER)"},
      {{0x04, 0x89, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "length too large"},
      {{0x04, 0x02, 0xAA}, "data truncated"},
      {{0x1F, 0x80, 0x01, 0x00}, "tag number is not minimally encoded"},
      {{0x1F, 0x81, 0x01, 0x00}, ""},
  };
  for (const auto& c : cases) {
    ByteView in(c.in);
    auto e = ReadElement(in);
    if (c.error.empty()) {
      ASSERT_TRUE(e.ok()) << e.error().Message();
      // A good read moves the view past the element, here to its end.
      EXPECT_TRUE(in.empty());
    } else {
      ASSERT_FALSE(e.ok()) << HexLower(c.in);
      EXPECT_EQ(e.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(ReadWhole(Bytes{0x04, 0x01, 0xAA}, kOctetString, "OCTET STRING").ok());
  EXPECT_FALSE(ReadWhole(Bytes{0x04, 0x01, 0xAA, 0x00}, kOctetString, "OCTET STRING").ok());
}

TEST(ObjectIdentifiers, EncodeAndParseBack) {
  // The first two numbers share one value, 40 times the first plus the second: 2.999 becomes 1079,
  // which needs two bytes, 88 37.
  for (const Oid& oid : {Oid{1, 2, 840, 10045, 3, 1, 7}, Oid{2, 999, 3}, Oid{0, 39}, Oid{1, 3, 4294967295u}}) {
    Bytes der = OidDer(oid);
    auto content = ReadWhole(der, kObjectIdentifier, "OBJECT IDENTIFIER");
    ASSERT_TRUE(content.ok());
    auto parsed = ParseOid(*content);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(*parsed, oid) << OidText(oid);
  }
  EXPECT_EQ(HexLower(OidDer({1, 2, 840, 10045, 3, 1, 7})), "06082a8648ce3d030107");
  struct Case {
    Bytes content;
    std::string error;
  } cases[] = {
      {{}, "zero length OBJECT IDENTIFIER"},
      {{0x2A, 0x80, 0x01}, "base 128 integer is not minimally encoded"},
      {{0x2A, 0x86}, "truncated base 128 integer"},
      {{0x2A, 0x90, 0x80, 0x80, 0x80, 0x00}, "base 128 integer too large"},
  };
  // In the last case 0x10 followed by four more seven-bit groups is 16 * 2^28, or 4294967296, one
  // more than the largest number accepted above.
  for (const auto& c : cases) {
    auto parsed = ParseOid(c.content);
    ASSERT_FALSE(parsed.ok()) << HexLower(c.content);
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace zorv::der
