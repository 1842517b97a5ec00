/*
 * Creates running hashes behind one interface, either backed by an OpenSSL digest or passing the
 * data through unchanged. NewHash chooses by id: the algorithm comes from a table fetched once per
 * process, and each hash gets a context of its own, so separate hashes share no running state.
 * Data goes in through Write, and Sum can be asked for at any point without ending the hash.
 */
#include "zorvkey/types/hash.h"

#include <array>
#include <utility>

#include "common/ossl.h"

namespace zorv::types {
namespace {

// Hashes nothing: Sum returns the prefix followed by all bytes written so far. Size() therefore
// grows with each write, and the whole input stays in memory until Reset or destruction.
class Digest final : public Hash {
 public:
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    data_.insert(data_.end(), data.begin(), data.end());
    return data.size();
  }
  Bytes Sum(std::span<const std::uint8_t> prefix) const override {
    Bytes out(prefix.begin(), prefix.end());
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
  }
  void Reset() override { data_.clear(); }
  std::size_t Size() const override { return data_.size(); }
  std::size_t BlockSize() const override { return 1; }

 private:
  Bytes data_;
};

class EvpHash final : public Hash {
 public:
  // Expects a context already initialised with md, as NewHash supplies it. The context is owned;
  // md is borrowed from the process-wide table and kept for Reset.
  EvpHash(const EVP_MD* md, ossl::MdCtx ctx) : md_(md), ctx_(std::move(ctx)) {}

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      return Error(ossl::LastError("digest update failed"));
    }
    return data.size();
  }

  // Finalises a copy so that the running state carries on.
  Bytes Sum(std::span<const std::uint8_t> prefix) const override {
    ossl::MdCtx copy(EVP_MD_CTX_new());
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> value{};
    unsigned int len = 0;
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), value.data(), &len) != 1) {
      // No error channel here; an empty result fails every length check of
      // the callers rather than passing for a hash value.
      ossl::LastError();
      return {};
    }
    Bytes out(prefix.begin(), prefix.end());
    // Only the len bytes the digest produced are appended: SHA-256 after a 4-byte prefix gives 36
    // bytes.
    out.insert(out.end(), value.begin(), value.begin() + len);
    return out;
  }

  void Reset() override { EVP_DigestInit_ex2(ctx_.get(), md_, nullptr); }
  std::size_t Size() const override { return static_cast<std::size_t>(EVP_MD_get_size(md_)); }
  std::size_t BlockSize() const override { return static_cast<std::size_t>(EVP_MD_get_block_size(md_)); }

 private:
  const EVP_MD* md_;
  ossl::MdCtx ctx_;
};

const char* EvpName(HashId id) {
  switch (id) {
    case HashId::kSHA1: return "SHA1";
    case HashId::kSHA224: return "SHA2-224";
    case HashId::kSHA256: return "SHA2-256";
    case HashId::kSHA384: return "SHA2-384";
    case HashId::kSHA512: return "SHA2-512";
    case HashId::kSHA3_224: return "SHA3-224";
    case HashId::kSHA3_256: return "SHA3-256";
    case HashId::kSHA3_384: return "SHA3-384";
    case HashId::kSHA3_512: return "SHA3-512";
    case HashId::kNone: break;
  }
  return nullptr;
}

// Fetched once per process and kept, like the library context itself.
const EVP_MD* FetchedMd(HashId id) {
  // Indexed by the numeric HashId, with null for kNone, for unused values and for algorithms that
  // could not be fetched, which are not tried again. An id of 14 or more would need a larger
  // array.
  static const std::array<EVP_MD*, 14> mds = [] {
    std::array<EVP_MD*, 14> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      const char* name = EvpName(static_cast<HashId>(i));
      if (name != nullptr) out[i] = EVP_MD_fetch(ossl::LibCtx(), name, nullptr);
    }
    return out;
  }();
  const auto i = static_cast<std::size_t>(id);
  return i < mds.size() ? mds[i] : nullptr;
}

}  // namespace

std::unique_ptr<Hash> NoopHash() { return std::make_unique<Digest>(); }

// kNone is handled first because it has no entry in the table. Returns nullptr when the algorithm
// is unavailable or its context cannot be set up, so callers must test the result.
std::unique_ptr<Hash> NewHash(HashId id) {
  if (id == HashId::kNone) return NoopHash();
  const EVP_MD* md = FetchedMd(id);
  if (md == nullptr) return nullptr;
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
    ossl::LastError();
    return nullptr;
  }
  return std::make_unique<EvpHash>(md, std::move(ctx));
}

}  // namespace zorv::types
