// RSASSA-PKCS1-v1_5: the raw mechanism over an encoded DigestInfo, and the
// hashing mechanisms over a hash of their own.
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "zorvkey/verify/internal.h"

namespace zorv::verify {
namespace {

using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM_free>>;

// RSASSA-PKCS1-v1_5 whose encoded message ends in exactly `expected`: M
// itself for the raw mechanism, DigestInfo and hash for the others.
Status VerifyPKCS1(const types::RSAVerifyKey& key, ByteView expected, ByteView signature) {
  // The key is rebuilt for every call, so no OpenSSL state is shared between verifications.
  auto pkey = OsslRsaKey(key);
  if (!pkey.ok()) return pkey.error();
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(ossl::LibCtx(), pkey->get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  // The recovered block is always shorter than the modulus, so a modulus-sized buffer suffices.
  // len goes in as the capacity and comes back as the number of bytes recovered.
  Bytes recovered(key.N.size());
  std::size_t len = recovered.size();
  // Recovering the block and comparing it serves raw data that need not be a DigestInfo. The
  // length test must precede std::equal, which would otherwise compare bytes beyond the recovered
  // part. Bad padding, a wrong length and different content all end in the same error.
  const bool ok = EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &len, signature.data(), signature.size()) == 1 &&
                  len == expected.size() && std::equal(expected.begin(), expected.end(), recovered.begin());
  ossl::LastError();
  return ok ? Ok() : Status(SignatureInvalidErr);
}

}  // namespace

Result<ossl::PKey> OsslRsaKey(const types::RSAVerifyKey& key) {
  // BN_bin2bn reads big-endian bytes, the form in which the key holds N and E.
  ossl::BigNum n(BN_bin2bn(key.N.data(), static_cast<int>(key.N.size()), nullptr));
  ossl::BigNum e(BN_bin2bn(key.E.data(), static_cast<int>(key.E.size()), nullptr));
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (n == nullptr || e == nullptr || bld == nullptr ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  // The builder keeps references to n and e until this call, so both numbers must stay alive up to
  // here.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(ossl::LibCtx(), "RSA", nullptr));
  // Stays a plain pointer until fromdata has filled it; the return statement then hands ownership
  // to ossl::PKey.
  EVP_PKEY* pkey = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  return ossl::PKey(pkey);
}

Status verifyRSA(const types::CkMechanism& mech, const types::RSAVerifyKey& key, const Bytes& m, ByteView signature) {
  const std::size_t k = key.N.size();
  // Comes before any other check, so a wrong length is reported as such and not as an invalid
  // signature. A 2048-bit key needs exactly 256 bytes.
  if (signature.size() != k) return SignatureLenRangeErr;
  if (mech.Mechanism == CKM_RSA_PKCS) {
    // PKCS #1 v1.5 padding takes at least 11 bytes, which leaves 245 for the data with a 256-byte
    // modulus. KeyFromAttributes accepts no modulus so short that the subtraction would wrap.
    if (m.size() > k - 11) return DataLenRangeErr;
    return VerifyPKCS1(key, m, signature);
  }
  if (isPSSMechanism(mech.Mechanism)) return verifyRSAPSS(mech, key, m, signature);
  const types::SignatureAlgorithm* row =
      types::SigAlgFromPKCS11Mechanism(mech.Mechanism, mech.Parameter, mech.ParameterLen);
  if (row == nullptr || row->HashAlgorithm.Name == "NONE") return InvalidMechanismErr;
  // The data was hashed before this call, so m must be exactly one digest long; it is not hashed
  // again.
  if (m.size() != HashSize(row->HashAlgorithm.Hash)) return DataLenRangeErr;
  // A copy, so that appending the hash leaves the table's prefix untouched.
  Bytes expected = row->HashAlgorithm.DigestInfoPrefix;
  expected.insert(expected.end(), m.begin(), m.end());
  return VerifyPKCS1(key, expected, signature);
}

}  // namespace zorv::verify
