// Building blocks of the protocol: known answers and the forms of ids and
// times.
#include "assistant/crypto.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "assistant/session.h"

namespace zorv::assistant {
namespace {

// Dereferences the result unchecked, so it suits only literals known to be valid hex.
Bytes Hex(std::string_view h) { return *HexDecode(h); }

// The arguments go in as salt, input key, info and length, while the RFC lists the input key
// first. The 42 bytes exceed one SHA-256 block, so the chaining from the first block to the second
// is covered too.
TEST(AssistantCrypto, HkdfKnownAnswer) {
  // RFC 5869, test case 1.
  auto okm = hkdfDerive(Hex("000102030405060708090a0b0c"), Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                        Hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(okm.ok()) << okm.error().Message();
  EXPECT_EQ(HexLower(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(AssistantCrypto, HmacKnownAnswer) {
  // RFC 4231, test case 2.
  auto mac = hmacSHA256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"));
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(HexLower(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// GCM uses a 12-byte nonce directly but runs any other length through GHASH, so an IV length that
// was ignored or cut would go unnoticed in a plain round trip. The cases below therefore vary
// nonce, additional data and ciphertext one at a time.
TEST(AssistantCrypto, GcmWithSixteenByteIV) {
  Bytes key(32, 7), iv(16, 9), aad = ToBytes("nonce bytes");
  auto sealed = AESGCMEncrypt(key, iv, aad, AsBytes("command text"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  // GCM does not pad: the 12 characters stay 12 bytes and the tag is added to them.
  EXPECT_EQ(sealed->size(), 12u + kTagSize);
  auto opened = AESGCMDecrypt(key, iv, aad, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(ToString(*opened), "command text");

  // A 12-byte nonce with the same leading bytes is another nonce.
  EXPECT_FALSE(AESGCMDecrypt(key, Bytes(12, 9), aad, *sealed).ok());
  // The additional data is not encrypted, but it is authenticated, so a change to it alone must
  // make opening fail.
  EXPECT_FALSE(AESGCMDecrypt(key, iv, ToBytes("other bytes"), *sealed).ok());
  Bytes tampered = *sealed;
  // One flipped bit in the first ciphertext byte is enough; the tag no longer matches.
  tampered[0] ^= 1;
  auto bad = AESGCMDecrypt(key, iv, aad, tampered);
  ASSERT_FALSE(bad.ok());
  // The text is compared literally, so rewording the error breaks this test.
  EXPECT_EQ(bad.error().Message(), "cipher: message authentication failed");
  // Five bytes is not an AES key length.
  EXPECT_FALSE(AESGCMEncrypt(Bytes(5, 1), iv, aad, AsBytes("x")).ok());
}

TEST(AssistantCrypto, RequestIdForm) {
  // Checks lowercase hex and the 8-4-4-4-12 grouping, but not the version or variant bits.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto id = generateUUID();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  // The set merges duplicates, so a size of 8 means that no id came twice.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(AssistantCrypto, CreatedTimeForm) {
  struct Case {
    const char* tz;
    std::int64_t nanos;
    const char* want;
  };
  // 2026-12-17T05:25:34Z
  const SystemTime base{std::chrono::seconds(1797485134)};
  // The fraction loses its trailing zeros, so .120000000 becomes .12, and vanishes when it is
  // zero. POSIX TZ strings count westward: IST-5:30 lies east of UTC and turns 05:25 into 10:55
  // with +05:30, while EST5 gives 00:25 with -05:00.
  const std::vector<Case> cases = {
      {"UTC0", 0, "2026-12-17T05:25:34Z"},
      {"UTC0", 120000000, "2026-12-17T05:25:34.12Z"},
      {"UTC0", 1, "2026-12-17T05:25:34.000000001Z"},
      {"IST-5:30", 500000000, "2026-12-17T10:55:34.5+05:30"},
      {"EST5", 0, "2026-12-17T00:25:34-05:00"},
  };
  // The zone is process-wide state, and tzset must follow setenv so that the C library takes up
  // the new value before formatting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The cast truncates to the clock's own tick, so the case of 1 nanosecond needs a clock that
    // counts in nanoseconds.
    auto t = base + std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(c.nanos));
    EXPECT_EQ(FormatCreated(t), c.want);
  }
}

// Without a key exchange both directions must report the missing session, rather than complain
// about the placeholder nonce and payload.
TEST(AssistantSession, PayloadsNeedAnEstablishedSession) {
  Session s;
  EXPECT_FALSE(s.Initialized());
  auto enc = s.Encrypt("AAAA", "x");
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().Message(), "session not initialized");
  auto dec = s.Decrypt("AAAA", "AAAA");
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().Message(), "session not initialized");
}

}  // namespace
}  // namespace zorv::assistant
