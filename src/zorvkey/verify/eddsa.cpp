// Ed25519, and Ed25519ctx and Ed25519ph on libsodium's group operations.
#include <sodium.h>

#include <array>
#include <cstring>
#include <string_view>

#include "zorvkey/verify/internal.h"

namespace zorv::verify {
namespace {

Status VerifyPureEd25519(const types::Ed25519VerifyKey& key, const Bytes& m, ByteView signature) {
  ossl::PKey pkey(EVP_PKEY_new_raw_public_key_ex(ossl::LibCtx(), "ED25519", nullptr, key.Key.data(), key.Key.size()));
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (pkey == nullptr || ctx == nullptr ||
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, ossl::LibCtx(), nullptr, pkey.get(), nullptr) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  static const std::uint8_t kNothing = 0;
  const bool ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), m.empty() ? &kNothing : m.data(),
                                   m.size()) == 1;
  ossl::LastError();
  return ok ? Ok() : Status(SignatureInvalidErr);
}

// Ed25519ctx and Ed25519ph (RFC 8032, 5.1.7), which the OpenSSL of the
// platform does not offer: [S]B = R + [k]A with
// k = SHA-512(dom2(F, C) ‖ R ‖ A ‖ M) mod L, on libsodium's group
// operations. A and R must be canonical points of the prime-order subgroup,
// which makes the cofactorless equation exact.
Status VerifyEd25519WithDomain(const types::Ed25519VerifyKey& key, bool prehashed, ByteView context, const Bytes& m,
                               ByteView signature) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return FunctionFailedErr;
  const std::uint8_t* a = key.Key.data();
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;

  // S must be below the group order L: reducing it changes nothing then.
  std::array<std::uint8_t, 64> wide{};
  std::memcpy(wide.data(), s, 32);
  std::array<std::uint8_t, 32> reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  if (std::memcmp(reduced.data(), s, 32) != 0) return SignatureInvalidErr;
  if (crypto_core_ed25519_is_valid_point(a) != 1 || crypto_core_ed25519_is_valid_point(r) != 1) {
    return SignatureInvalidErr;
  }

  static constexpr std::string_view kDom2 = "SigEd25519 no Ed25519 collisions";
  const std::array<std::uint8_t, 2> flags = {static_cast<std::uint8_t>(prehashed ? 1 : 0),
                                             static_cast<std::uint8_t>(context.size())};
  crypto_hash_sha512_state st;
  std::array<std::uint8_t, 64> digest{};
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(kDom2.data()), kDom2.size());
  crypto_hash_sha512_update(&st, flags.data(), flags.size());
  crypto_hash_sha512_update(&st, context.data(), context.size());
  crypto_hash_sha512_update(&st, r, 32);
  crypto_hash_sha512_update(&st, a, 32);
  crypto_hash_sha512_update(&st, m.data(), m.size());
  crypto_hash_sha512_final(&st, digest.data());
  std::array<std::uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());

  std::array<std::uint8_t, 32> sb{}, ka{}, rhs{};
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return SignatureInvalidErr;
  if (sodium_is_zero(k.data(), k.size()) == 1) {
    // [0]A is the neutral element, which libsodium refuses to hand out.
    std::memcpy(rhs.data(), r, 32);
  } else if (crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), a) != 0 ||
             crypto_core_ed25519_add(rhs.data(), r, ka.data()) != 0) {
    return SignatureInvalidErr;
  }
  return std::memcmp(sb.data(), rhs.data(), 32) == 0 ? Ok() : Status(SignatureInvalidErr);
}

}  // namespace

Status verifyEd25519(const types::MechanismParameter& parameter, const types::Ed25519VerifyKey& key, const Bytes& m,
                     ByteView signature) {
  if (signature.size() != 64) return SignatureLenRangeErr;
  types::EddsaParams params;
  if (const auto* ed = std::get_if<types::EddsaParams>(&parameter)) {
    params = *ed;
  } else if (!std::holds_alternative<std::monostate>(parameter)) {
    return MechanismParameterInvalidErr;
  }
  if (!params.PhFlag && params.ContextData.empty()) return VerifyPureEd25519(key, m, signature);
  // For Ed25519ph, M is already the SHA-512 of the data.
  return VerifyEd25519WithDomain(key, params.PhFlag, params.ContextData, m, signature);
}

}  // namespace zorv::verify
