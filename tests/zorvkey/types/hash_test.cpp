/*
 * Compares the digest objects with the openssl command over the same bytes, then checks the
 * pass-through digest and the factory that takes a numeric identifier. The comparison writes a
 * sample to a file for the command and feeds it to the digest in pieces. It also covers reading a
 * sum midway, adding a prefix and starting again after a reset.
 */
#include "zorvkey/types/hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zorvkey/types/signature_algorithms.h"

namespace zorv::types {
namespace {

// The hex digest that the openssl command prints for a file.
std::string OpensslDigest(const std::string& name, const std::filesystem::path& file) {
  // The path is quoted because the sample's file name contains a space. A command that prints
  // nothing leads to an empty result, which the caller checks for.
  const std::string cmd = "openssl dgst -" + name + " -r '" + file.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  pclose(pipe);
  // "-r" prints "<hex> *<file>".
  return out.substr(0, out.find(' '));
}

TEST(Digests, MatchTheOpensslCommand) {
  Bytes sample;
  // The step 7 is odd, so the low octet runs through all 256 values before it repeats. 1000 bytes
  // also span several blocks of the largest size, 144.
  for (int i = 0; i < 1000; ++i) sample.push_back(static_cast<std::uint8_t>((i * 7 + 3) & 0xFF));
  const auto file = std::filesystem::path(testing::TempDir()) / "digest sample.bin";
  {
    // The inner scope closes the stream, and so flushes it, before the command reads the file.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sample.data()), static_cast<std::streamsize>(sample.size()));
  }
  struct Case {
    const HashAlgorithm& alg;
    std::string cli;
    std::size_t blockSize;
  };
  // For SHA-3 the block is 200 bytes less twice the digest: 200 - 2 * 28 = 144 for SHA3-224 and
  // 200 - 2 * 64 = 72 for SHA3-512.
  for (const Case& c : {Case{SHA1(), "sha1", 64}, Case{SHA224(), "sha224", 64}, Case{SHA256(), "sha256", 64},
                        Case{SHA384(), "sha384", 128}, Case{SHA512(), "sha512", 128},
                        Case{SHA3_224(), "sha3-224", 144}, Case{SHA3_256(), "sha3-256", 136},
                        Case{SHA3_384(), "sha3-384", 104}, Case{SHA3_512(), "sha3-512", 72}}) {
    SCOPED_TRACE(c.cli);
    const std::string want = OpensslDigest(c.cli, file);
    ASSERT_FALSE(want.empty());
    auto h = c.alg.New();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->BlockSize(), c.blockSize);

    // Written in pieces, with a Sum in between that must not end the state.
    const std::span<const std::uint8_t> all(sample);
    ASSERT_TRUE(h->Write(all.first(10)).ok());
    const Bytes early = h->Sum();
    EXPECT_EQ(h->Sum(), early);
    auto written = h->Write(all.subspan(10));
    ASSERT_TRUE(written.ok());
    // Write reports the bytes of this call, 990, and not the running total of 1000.
    EXPECT_EQ(*written, sample.size() - 10);
    EXPECT_EQ(HexLower(h->Sum()), want);

    const Bytes prefix{0xAA, 0xBB};
    const Bytes withPrefix = h->Sum(prefix);
    EXPECT_EQ(HexLower(withPrefix), "aabb" + want);

    h->Reset();
    ASSERT_TRUE(h->Write(sample).ok());
    EXPECT_EQ(HexLower(h->Sum()), want);
  }
}

TEST(Digests, PassThroughDigestHandsBackItsData) {
  auto d = NoopHash();
  auto n = d->Write(Bytes{0x01, 0x02});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  ASSERT_TRUE(d->Write(Bytes{0x03}).ok());
  // The size is not fixed as in a real hash: it is the number of bytes held, here 2 + 1, and drops
  // to 0 on Reset.
  EXPECT_EQ(d->Size(), 3u);
  EXPECT_EQ(d->BlockSize(), 1u);
  EXPECT_EQ(d->Sum(Bytes{0xFF}), (Bytes{0xFF, 0x01, 0x02, 0x03}));
  EXPECT_EQ(d->Sum(Bytes{0xFF}), (Bytes{0xFF, 0x01, 0x02, 0x03}));
  ASSERT_TRUE(d->Write(Bytes{0x04}).ok());
  EXPECT_EQ(d->Sum(), (Bytes{0x01, 0x02, 0x03, 0x04}));
  d->Reset();
  EXPECT_EQ(d->Size(), 0u);
  EXPECT_TRUE(d->Sum().empty());
}

TEST(Digests, FactoryByIdentifier) {
  auto none = NewHash(HashId::kNone);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->BlockSize(), 1u);
  auto sha256 = SHA256().New();
  ASSERT_NE(sha256, nullptr);
  EXPECT_EQ(sha256->Sum().size(), 32u);
  // The digest of no input at all; asking for it twice must not disturb the state.
  EXPECT_EQ(HexLower(sha256->Sum()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Numbers that name no hash.
  for (int id : {1, 2, 8, 9, 14, -1}) EXPECT_EQ(NewHash(static_cast<HashId>(id)), nullptr) << id;
}

}  // namespace
}  // namespace zorv::types
