// ECDSA on the named curves, the signature as r || s.
#include <openssl/core_names.h>
#include <openssl/objects.h>

#include "der/der.h"
#include "zorvkey/types/curves.h"
#include "zorvkey/verify/internal.h"

namespace zorv::verify {
namespace {

Result<ossl::PKey> OsslEcKey(const types::ECVerifyKey& key) {
  const char* group = OBJ_nid2sn(key.NamedCurve->Nid());
  if (group == nullptr) return FunctionFailedErr;
  Bytes point{0x04};
  point.insert(point.end(), key.X.begin(), key.X.end());
  point.insert(point.end(), key.Y.begin(), key.Y.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(ossl::LibCtx(), "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  return ossl::PKey(pkey);
}

}  // namespace

Status verifyECDSA(const types::ECVerifyKey& key, const Bytes& m, ByteView signature) {
  const auto l = static_cast<std::size_t>(key.NamedCurve->ByteSize());
  // r ‖ s as PKCS#11 has it; a DER signature is refused by its length.
  if (signature.size() != 2 * l) return SignatureLenRangeErr;
  auto pkey = OsslEcKey(key);
  if (!pkey.ok()) return pkey.error();
  auto der = der::EcdsaRawToSig(signature);
  if (!der.ok()) return FunctionFailedErr;
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(ossl::LibCtx(), pkey->get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  // OpenSSL cuts M to the order's bit length and checks r and s in [1, n−1].
  static const std::uint8_t kNothing = 0;
  const bool ok =
      EVP_PKEY_verify(ctx.get(), der->data(), der->size(), m.empty() ? &kNothing : m.data(), m.size()) == 1;
  ossl::LastError();
  return ok ? Ok() : Status(SignatureInvalidErr);
}

}  // namespace zorv::verify
