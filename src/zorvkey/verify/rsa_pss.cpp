// RSASSA-PSS, its salt length checked exactly.
#include <openssl/rsa.h>

#include <array>
#include <optional>

#include "zorvkey/verify/internal.h"

namespace zorv::verify {
namespace {

// The mask function of PKCS #1: hashes of the seed followed by a 4-byte big-endian counter, joined
// and cut to length. For 223 bytes with SHA-256 it makes seven blocks, 224 bytes, and drops the
// last byte. A failing hash gives an empty result, which the caller notices by its size.
Bytes pssMGF1(const types::HashAlgorithm& h, ByteView seed, std::size_t length) {
  Bytes out;
  for (std::uint32_t counter = 0; out.size() < length; ++counter) {
    auto hash = h.New();
    if (hash == nullptr) return {};
    const std::array<std::uint8_t, 4> c = {static_cast<std::uint8_t>(counter >> 24),
                                           static_cast<std::uint8_t>(counter >> 16),
                                           static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    if (!hash->Write(seed).ok() || !hash->Write(c).ok()) return {};
    Bytes block = hash->Sum();
    if (block.empty()) return {};
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

// The salt length an RSA-PSS signature was made with, read back from its
// encoded message; nullopt when the message does not have PSS shape.
std::optional<std::size_t> pssRecoveredSaltLength(const types::RSAVerifyKey& key, const types::HashAlgorithm& h,
                                                  ByteView signature) {
  // The trailer byte and the hash inside the message are not compared here; verifyRSAPSS calls
  // this only after EVP_PKEY_verify has accepted the signature.
  const std::size_t modBits = BitLength(key.N);
  const std::size_t hLen = HashSize(h.Hash);
  ossl::BnCtx bn_ctx(BN_CTX_new_ex(ossl::LibCtx()));
  ossl::BigNum s(BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr));
  ossl::BigNum n(BN_bin2bn(key.N.data(), static_cast<int>(key.N.size()), nullptr));
  ossl::BigNum e(BN_bin2bn(key.E.data(), static_cast<int>(key.E.size()), nullptr));
  ossl::BigNum m(BN_new());
  // The RSA public operation, s^e mod n, gives the encoded message as a number.
  if (!bn_ctx || !s || !n || !e || !m || BN_mod_exp(m.get(), s.get(), e.get(), n.get(), bn_ctx.get()) != 1) {
    ossl::LastError();
    return std::nullopt;
  }
  // A PSS encoded message is at most one bit shorter than the modulus; a larger number cannot be
  // one.
  if (static_cast<std::size_t>(BN_num_bits(m.get())) > modBits - 1) return std::nullopt;
  // Rounded up to whole bytes. For a 1025-bit modulus this gives 128, one byte less than the
  // modulus itself.
  const std::size_t emLen = (modBits - 1 + 7) / 8;
  // Besides the hash there must be room for the 01 separator and the trailer byte. This also keeps
  // dbLen at 1 or more, so db[0] exists.
  if (emLen < hLen + 2) return std::nullopt;
  Bytes em(emLen);
  if (BN_bn2binpad(m.get(), em.data(), static_cast<int>(emLen)) != static_cast<int>(emLen)) return std::nullopt;
  // The message is laid out as masked data block, hash, trailer byte. With a 2048-bit key and
  // SHA-256 the block has 256 - 32 - 1 = 223 bytes.
  const std::size_t dbLen = emLen - hLen - 1;
  // The hash that follows the data block is the seed of its mask.
  Bytes db = pssMGF1(h, ByteView(em).subspan(dbLen, hLen), dbLen);
  if (db.size() != dbLen) return std::nullopt;
  for (std::size_t i = 0; i < dbLen; ++i) db[i] ^= em[i];
  // Clears the unused top bits, which the mask may have set. For a 2048-bit key 8 * 256 - 2047 =
  // 1, so the first byte is masked with 7F.
  db[0] &= static_cast<std::uint8_t>(0xFF >> (8 * emLen - (modBits - 1)));
  // The unmasked block is zeros, one 01 byte, then the salt, so the position of the 01 gives the
  // salt length. In a block of 223 bytes, 01 at index 190 means 32 bytes of salt and at index 222
  // none. Any other byte before the 01 breaks the shape.
  for (std::size_t i = 0; i < dbLen; ++i) {
    if (db[i] == 0) continue;
    if (db[i] == 1) return dbLen - i - 1;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Status verifyRSAPSS(const types::CkMechanism& mech, const types::RSAVerifyKey& key, const Bytes& m,
                    ByteView signature) {
  const types::SignatureAlgorithm* row =
      types::SigAlgFromPKCS11Mechanism(mech.Mechanism, mech.Parameter, mech.ParameterLen);
  if (row == nullptr) return InvalidMechanismErr;
  // Besides giving the hash, success proves that the parameter holds PSSParams, so the std::get
  // below cannot throw.
  auto hash = pssVerifyParameters(mech.Mechanism, mech.Parameter, *row);
  if (!hash.ok()) return hash.error();
  const types::HashAlgorithm& h = **hash;
  const std::size_t hLen = HashSize(h.Hash);
  const std::uint64_t sLen = std::get<types::PSSParams>(mech.Parameter).SaltLength;
  if (m.size() != hLen) return DataLenRangeErr;
  const std::size_t emLen = (BitLength(key.N) - 1 + 7) / 8;
  // The first test keeps the subtraction in the second from wrapping. With a 2048-bit key and
  // SHA-256 the longest salt is 256 - 32 - 2 = 222 bytes. The bound also makes the later cast of
  // sLen to int lossless.
  if (emLen < hLen + 2 || sLen > emLen - hLen - 2) return MechanismParameterInvalidErr;

  auto pkey = OsslRsaKey(key);
  if (!pkey.ok()) return pkey.error();
  ossl::Md md(EVP_MD_fetch(ossl::LibCtx(), OsslDigestName(h.Hash), nullptr));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(ossl::LibCtx(), pkey->get(), nullptr));
  // OpenSSL takes any salt length for 0; the exact check follows below.
  const int saltlen = sLen == 0 ? RSA_PSS_SALTLEN_AUTO : static_cast<int>(sLen);
  // One digest serves both the message hash and MGF1, because pssVerifyParameters has refused
  // parameters where they differ.
  if (md == nullptr || ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltlen) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  const bool ok = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), m.data(), m.size()) == 1;
  ossl::LastError();
  if (!ok) return SignatureInvalidErr;
  if (sLen == 0) {
    // A salt length of 0 means no salt at all, not any salt.
    auto recovered = pssRecoveredSaltLength(key, h, signature);
    // A message whose salt length cannot be read back counts as a mismatch.
    if (!recovered || *recovered != 0) return SignatureInvalidErr;
  }
  return Ok();
}

}  // namespace zorv::verify
