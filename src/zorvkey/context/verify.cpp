// Local signature verification with the public keys of the local store.
// Nothing here leaves the process.
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/ossl.h"
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"
#include "zorvkey/types/curves.h"
#include "zorvkey/types/oids.h"
#include "zorvkey/types/signature_algorithms.h"

namespace zorv::context {
namespace {

using ByteView = std::span<const std::uint8_t>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG_free>>;

constexpr std::uint64_t kMaxInt63 = (std::uint64_t{1} << 63) - 1;

// Read in this order for every verification key.
const std::vector<CK_ATTRIBUTE_TYPE> verifyKeyAttributes = {
    CKA_CLASS, CKA_KEY_TYPE, CKA_VERIFY, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_EC_POINT,
};

bool isPSSMechanism(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
      return true;
    default:
      return false;
  }
}

std::size_t HashSize(types::HashId id) {
  switch (id) {
    case types::HashId::kSHA1: return 20;
    case types::HashId::kSHA224:
    case types::HashId::kSHA3_224: return 28;
    case types::HashId::kSHA256:
    case types::HashId::kSHA3_256: return 32;
    case types::HashId::kSHA384:
    case types::HashId::kSHA3_384: return 48;
    case types::HashId::kSHA512:
    case types::HashId::kSHA3_512: return 64;
    case types::HashId::kNone: break;
  }
  return 0;
}

const char* OsslDigestName(types::HashId id) {
  switch (id) {
    case types::HashId::kSHA1: return "SHA1";
    case types::HashId::kSHA224: return "SHA2-224";
    case types::HashId::kSHA256: return "SHA2-256";
    case types::HashId::kSHA384: return "SHA2-384";
    case types::HashId::kSHA512: return "SHA2-512";
    case types::HashId::kSHA3_224: return "SHA3-224";
    case types::HashId::kSHA3_256: return "SHA3-256";
    case types::HashId::kSHA3_384: return "SHA3-384";
    case types::HashId::kSHA3_512: return "SHA3-512";
    case types::HashId::kNone: break;
  }
  return nullptr;
}

// --- Mechanism and parameter ----------------------------------------------

Result<types::MechanismParameter> normalizeVerifyMechanism(CK_MECHANISM_TYPE mechanism,
                                                           const types::MechanismParameter& parameter,
                                                           CK_ULONG parameterLength) {
  if (isPSSMechanism(mechanism)) {
    if (!std::holds_alternative<types::PSSParams>(parameter)) return MechanismParameterInvalidErr;
    return parameter;
  }
  if (mechanism == CKM_EDDSA) {
    if (std::holds_alternative<std::monostate>(parameter)) return types::MechanismParameter(types::EddsaParams{});
    const auto* ed = std::get_if<types::EddsaParams>(&parameter);
    if (ed == nullptr || ed->ContextData.size() >= 256) return MechanismParameterInvalidErr;
    return types::MechanismParameter(types::EddsaParams{ed->PhFlag, Bytes(ed->ContextData)});
  }
  if (!std::holds_alternative<std::monostate>(parameter) || parameterLength != 0) {
    return MechanismParameterInvalidErr;
  }
  return parameter;
}

// The PSS hash, after checking that the parameter asks for the
// signature's own hash throughout.
Result<const types::HashAlgorithm*> pssVerifyParameters(CK_MECHANISM_TYPE mechanism,
                                                        const types::MechanismParameter& parameter,
                                                        const types::SignatureAlgorithm& row) {
  const auto* pss = std::get_if<types::PSSParams>(&parameter);
  if (pss == nullptr) return MechanismParameterInvalidErr;
  const types::HashAlgorithm* hash = nullptr;
  if (mechanism == CKM_RSA_PKCS_PSS) {
    hash = types::HashAlgFromPKCS11Mechanism(pss->HashAlg);
    if (hash == nullptr) return MechanismParameterInvalidErr;
  } else {
    hash = &row.HashAlgorithm;
    if (pss->HashAlg != hash->Mechanism) return MechanismParameterInvalidErr;
  }
  const types::HashAlgorithm* mgf = types::HashAlgFromPKCS11MGFParameter(pss->MGF);
  if (mgf == nullptr || mgf->Hash != hash->Hash) return MechanismParameterInvalidErr;
  if (pss->SaltLength > kMaxInt63) return MechanismParameterInvalidErr;
  return hash;
}

Result<std::unique_ptr<types::Hash>> newVerifyHash(CK_MECHANISM_TYPE mechanism,
                                                   const types::MechanismParameter& parameter,
                                                   const types::SignatureAlgorithm& row) {
  std::unique_ptr<types::Hash> h;
  if (mechanism == CKM_EDDSA) {
    const auto* ed = std::get_if<types::EddsaParams>(&parameter);
    h = ed != nullptr && ed->PhFlag ? types::SHA512().New() : types::NoopHash();
  } else if (mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_PKCS_PSS || mechanism == CKM_ECDSA) {
    h = types::NoopHash();
  } else {
    if (row.HashAlgorithm.Name == "NONE") return InvalidMechanismErr;
    h = row.HashAlgorithm.New();
  }
  if (h == nullptr) return FunctionFailedErr;
  return h;
}

// --- DER ------------------------------------------------------------------

// The content of one DER element with the given tag that fills the input
// exactly; definite, minimal lengths only.
std::optional<ByteView> DecodeWhole(ByteView in, std::uint8_t tag) {
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  std::size_t len = in[1];
  std::size_t pos = 2;
  if (len >= 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > sizeof(std::size_t) || in.size() < 2 + n || in[2] == 0) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80) return std::nullopt;
    pos = 2 + n;
  }
  if (in.size() - pos != len) return std::nullopt;
  return in.subspan(pos);
}

std::optional<types::Oid> decodeOID(ByteView in) {
  auto content = DecodeWhole(in, 0x06);
  if (!content || content->empty()) return std::nullopt;
  types::Oid arcs;
  std::uint64_t v = 0;
  bool fresh = true;
  for (std::uint8_t b : *content) {
    if (fresh && b == 0x80) return std::nullopt;  // padded subidentifier
    v = (v << 7) | (b & 0x7Fu);
    if (v > 0xFFFFFFFFu) return std::nullopt;
    fresh = (b & 0x80) == 0;
    if (!fresh) continue;
    if (arcs.empty()) {
      const std::uint64_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
      arcs.push_back(static_cast<std::uint32_t>(first));
      arcs.push_back(static_cast<std::uint32_t>(v - 40 * first));
    } else {
      arcs.push_back(static_cast<std::uint32_t>(v));
    }
    v = 0;
  }
  if (!fresh) return std::nullopt;  // cut off inside a subidentifier
  return arcs;
}

std::optional<ByteView> decodeOctetString(ByteView in) { return DecodeWhole(in, 0x04); }

// --- The key ----------------------------------------------------------------

// The first entry of each type counts, whatever its validity mark says.
const types::AttrValue* FirstValue(const std::vector<types::Attribute>& attrs, CK_ATTRIBUTE_TYPE type) {
  for (const auto& a : attrs) {
    if (a.Type == type) return &a.V;
  }
  return nullptr;
}

std::optional<std::uint64_t> IntegerValue(const types::AttrValue* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(v)) return *u;
  return std::nullopt;
}

const Bytes* BytesValue(const types::AttrValue* v) { return v == nullptr ? nullptr : std::get_if<Bytes>(v); }

Bytes StripLeadingZeros(const Bytes& b) {
  auto it = std::find_if(b.begin(), b.end(), [](std::uint8_t x) { return x != 0; });
  return Bytes(it, b.end());
}

std::size_t BitLength(const Bytes& minimal) {
  if (minimal.empty()) return 0;
  std::size_t bits = 8 * (minimal.size() - 1);
  for (std::uint8_t top = minimal[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

Result<types::VerificationKey> rsaPublicKey(const std::vector<types::Attribute>& attrs) {
  const Bytes* modulus = BytesValue(FirstValue(attrs, CKA_MODULUS));
  const Bytes* exponent = BytesValue(FirstValue(attrs, CKA_PUBLIC_EXPONENT));
  if (modulus == nullptr || exponent == nullptr) return PublicKeyInvalidErr;
  types::RSAVerifyKey key{StripLeadingZeros(*modulus), StripLeadingZeros(*exponent)};
  if (key.N.empty() || (key.N.back() & 1) == 0) return PublicKeyInvalidErr;
  if (key.E.size() > 8 || (key.E.size() == 8 && key.E[0] >= 0x80)) return PublicKeyInvalidErr;
  std::uint64_t e = 0;
  for (std::uint8_t b : key.E) e = (e << 8) | b;
  if (e < 3 || (e & 1) == 0) return PublicKeyInvalidErr;
  const std::size_t bits = BitLength(key.N);
  if (bits < 1024 || bits > 16384) return KeySizeRangeErr;
  return types::VerificationKey(std::move(key));
}

Result<types::VerificationKey> ecdsaPublicKey(const std::vector<types::Attribute>& attrs) {
  const Bytes* params = BytesValue(FirstValue(attrs, CKA_EC_PARAMS));
  const Bytes* point = BytesValue(FirstValue(attrs, CKA_EC_POINT));
  if (params == nullptr || point == nullptr) return PublicKeyInvalidErr;
  auto oid = decodeOID(*params);
  if (!oid) return PublicKeyInvalidErr;
  const types::Curve* curve = types::NamedCurveFromOID(*oid);
  if (curve == nullptr || curve == types::P192()) return CurveNotSupportedErr;
  auto encoded = decodeOctetString(*point);
  if (!encoded) return PublicKeyInvalidErr;
  // Length, the 04 prefix, both coordinates below p and the curve equation.
  auto p = curve->Unmarshal(*encoded);
  if (!p) return PublicKeyInvalidErr;
  return types::VerificationKey(types::ECVerifyKey{curve, std::move(p->X), std::move(p->Y)});
}

Result<types::VerificationKey> ed25519PublicKey(const std::vector<types::Attribute>& attrs) {
  const Bytes* params = BytesValue(FirstValue(attrs, CKA_EC_PARAMS));
  const Bytes* point = BytesValue(FirstValue(attrs, CKA_EC_POINT));
  if (params == nullptr || point == nullptr) return PublicKeyInvalidErr;
  auto oid = decodeOID(*params);
  if (!oid || *oid != types::OIDPublicKeyEd25519) return PublicKeyInvalidErr;
  auto key = decodeOctetString(*point);
  if (!key || key->size() != 32) return PublicKeyInvalidErr;
  return types::VerificationKey(types::Ed25519VerifyKey{Bytes(key->begin(), key->end())});
}

struct LoadedKey {
  types::VerificationKey Key;
  CK_KEY_TYPE KeyType = 0;
};

// Reads and checks the key; the caller holds no lock, since the service
// may go to the store.
Result<LoadedKey> loadVerificationKey(service::Service& svc, CK_OBJECT_HANDLE keyHandle) {
  auto attrs = svc.GetAttributes(keyHandle, verifyKeyAttributes);
  if (!attrs.ok()) return FunctionFailedErr;
  auto cls = IntegerValue(FirstValue(*attrs, CKA_CLASS));
  // No class is what a handle that names no object gives.
  if (!cls) return InvalidKeyHandleErr;
  if (*cls != CKO_PUBLIC_KEY) return KeyTypeInconsistentErr;
  const types::AttrValue* verify = FirstValue(*attrs, CKA_VERIFY);
  const bool* can_verify = verify == nullptr ? nullptr : std::get_if<bool>(verify);
  if (can_verify == nullptr || !*can_verify) return KeyFunctionNotPermittedErr;
  auto key_type = IntegerValue(FirstValue(*attrs, CKA_KEY_TYPE));
  if (!key_type) return InvalidKeyHandleErr;
  Result<types::VerificationKey> key = KeyTypeInconsistentErr;
  switch (*key_type) {
    case CKK_RSA: key = rsaPublicKey(*attrs); break;
    case CKK_EC: key = ecdsaPublicKey(*attrs); break;
    case CKK_EC_EDWARDS: key = ed25519PublicKey(*attrs); break;
    default: break;
  }
  if (!key.ok()) return key.error();
  return LoadedKey{std::move(key).value(), static_cast<CK_KEY_TYPE>(*key_type)};
}

// --- RSA --------------------------------------------------------------------

Result<ossl::PKey> OsslRsaKey(const types::RSAVerifyKey& key) {
  ossl::BigNum n(BN_bin2bn(key.N.data(), static_cast<int>(key.N.size()), nullptr));
  ossl::BigNum e(BN_bin2bn(key.E.data(), static_cast<int>(key.E.size()), nullptr));
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (n == nullptr || e == nullptr || bld == nullptr ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(ossl::LibCtx(), "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  return ossl::PKey(pkey);
}

// RSASSA-PKCS1-v1_5 whose encoded message ends in exactly `expected`: M
// itself for the raw mechanism, DigestInfo and hash for the others.
Status VerifyPKCS1(const types::RSAVerifyKey& key, ByteView expected, ByteView signature) {
  auto pkey = OsslRsaKey(key);
  if (!pkey.ok()) return pkey.error();
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(ossl::LibCtx(), pkey->get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  Bytes recovered(key.N.size());
  std::size_t len = recovered.size();
  const bool ok = EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &len, signature.data(), signature.size()) == 1 &&
                  len == expected.size() && std::equal(expected.begin(), expected.end(), recovered.begin());
  ossl::LastError();
  return ok ? Ok() : Status(SignatureInvalidErr);
}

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
  const std::size_t modBits = BitLength(key.N);
  const std::size_t hLen = HashSize(h.Hash);
  ossl::BnCtx bn_ctx(BN_CTX_new_ex(ossl::LibCtx()));
  ossl::BigNum s(BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr));
  ossl::BigNum n(BN_bin2bn(key.N.data(), static_cast<int>(key.N.size()), nullptr));
  ossl::BigNum e(BN_bin2bn(key.E.data(), static_cast<int>(key.E.size()), nullptr));
  ossl::BigNum m(BN_new());
  if (!bn_ctx || !s || !n || !e || !m || BN_mod_exp(m.get(), s.get(), e.get(), n.get(), bn_ctx.get()) != 1) {
    ossl::LastError();
    return std::nullopt;
  }
  if (static_cast<std::size_t>(BN_num_bits(m.get())) > modBits - 1) return std::nullopt;
  const std::size_t emLen = (modBits - 1 + 7) / 8;
  if (emLen < hLen + 2) return std::nullopt;
  Bytes em(emLen);
  if (BN_bn2binpad(m.get(), em.data(), static_cast<int>(emLen)) != static_cast<int>(emLen)) return std::nullopt;
  const std::size_t dbLen = emLen - hLen - 1;
  Bytes db = pssMGF1(h, ByteView(em).subspan(dbLen, hLen), dbLen);
  if (db.size() != dbLen) return std::nullopt;
  for (std::size_t i = 0; i < dbLen; ++i) db[i] ^= em[i];
  db[0] &= static_cast<std::uint8_t>(0xFF >> (8 * emLen - (modBits - 1)));
  for (std::size_t i = 0; i < dbLen; ++i) {
    if (db[i] == 0) continue;
    if (db[i] == 1) return dbLen - i - 1;
    return std::nullopt;
  }
  return std::nullopt;
}

Status verifyRSAPSS(const types::CkMechanism& mech, const types::RSAVerifyKey& key, const Bytes& m,
                    ByteView signature) {
  const types::SignatureAlgorithm* row =
      types::SigAlgFromPKCS11Mechanism(mech.Mechanism, mech.Parameter, mech.ParameterLen);
  if (row == nullptr) return InvalidMechanismErr;
  auto hash = pssVerifyParameters(mech.Mechanism, mech.Parameter, *row);
  if (!hash.ok()) return hash.error();
  const types::HashAlgorithm& h = **hash;
  const std::size_t hLen = HashSize(h.Hash);
  const std::uint64_t sLen = std::get<types::PSSParams>(mech.Parameter).SaltLength;
  if (m.size() != hLen) return DataLenRangeErr;
  const std::size_t emLen = (BitLength(key.N) - 1 + 7) / 8;
  if (emLen < hLen + 2 || sLen > emLen - hLen - 2) return MechanismParameterInvalidErr;

  auto pkey = OsslRsaKey(key);
  if (!pkey.ok()) return pkey.error();
  ossl::Md md(EVP_MD_fetch(ossl::LibCtx(), OsslDigestName(h.Hash), nullptr));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(ossl::LibCtx(), pkey->get(), nullptr));
  // OpenSSL takes any salt length for 0; the exact check follows below.
  const int saltlen = sLen == 0 ? RSA_PSS_SALTLEN_AUTO : static_cast<int>(sLen);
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
    if (!recovered || *recovered != 0) return SignatureInvalidErr;
  }
  return Ok();
}

Status verifyRSA(const types::CkMechanism& mech, const types::RSAVerifyKey& key, const Bytes& m, ByteView signature) {
  const std::size_t k = key.N.size();
  if (signature.size() != k) return SignatureLenRangeErr;
  if (mech.Mechanism == CKM_RSA_PKCS) {
    if (m.size() > k - 11) return DataLenRangeErr;
    return VerifyPKCS1(key, m, signature);
  }
  if (isPSSMechanism(mech.Mechanism)) return verifyRSAPSS(mech, key, m, signature);
  const types::SignatureAlgorithm* row =
      types::SigAlgFromPKCS11Mechanism(mech.Mechanism, mech.Parameter, mech.ParameterLen);
  if (row == nullptr || row->HashAlgorithm.Name == "NONE") return InvalidMechanismErr;
  if (m.size() != HashSize(row->HashAlgorithm.Hash)) return DataLenRangeErr;
  Bytes expected = row->HashAlgorithm.DigestInfoPrefix;
  expected.insert(expected.end(), m.begin(), m.end());
  return VerifyPKCS1(key, expected, signature);
}

// --- ECDSA ------------------------------------------------------------------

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

Status verifyECDSA(const types::ECVerifyKey& key, const Bytes& m, ByteView signature) {
  const auto l = static_cast<std::size_t>(key.NamedCurve->ByteSize());
  // r ‖ s as PKCS#11 has it; a DER signature is refused by its length.
  if (signature.size() != 2 * l) return SignatureLenRangeErr;
  auto pkey = OsslEcKey(key);
  if (!pkey.ok()) return pkey.error();
  EcdsaSig sig(ECDSA_SIG_new());
  ossl::BigNum r(BN_bin2bn(signature.data(), static_cast<int>(l), nullptr));
  ossl::BigNum s(BN_bin2bn(signature.data() + l, static_cast<int>(l), nullptr));
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  r.release();
  s.release();
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(ossl::LibCtx(), pkey->get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) != 1) {
    ossl::LastError();
    return FunctionFailedErr;
  }
  // OpenSSL cuts M to the order's bit length and checks r and s in [1, n−1].
  static const std::uint8_t kNothing = 0;
  const bool ok = EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len),
                                  m.empty() ? &kNothing : m.data(), m.size()) == 1;
  ossl::LastError();
  return ok ? Ok() : Status(SignatureInvalidErr);
}

// --- EdDSA ------------------------------------------------------------------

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

Status verifySignature(const VerifyOperation& op, ByteView signature) {
  const Bytes m = op.Hash->Sum();
  if (const auto* rsa = std::get_if<types::RSAVerifyKey>(&op.PublicKey)) {
    return verifyRSA(op.CkMechanism, *rsa, m, signature);
  }
  if (const auto* ec = std::get_if<types::ECVerifyKey>(&op.PublicKey)) return verifyECDSA(*ec, m, signature);
  if (const auto* ed = std::get_if<types::Ed25519VerifyKey>(&op.PublicKey)) {
    return verifyEd25519(op.CkMechanism.Parameter, *ed, m, signature);
  }
  return KeyTypeInconsistentErr;
}

}  // namespace

Status Context::VerifyInit(CK_SESSION_HANDLE sh, CK_MECHANISM_TYPE type, const types::MechanismParameter& param,
                           CK_ULONG param_len, CK_OBJECT_HANDLE key) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  const auto& mechanisms = types::Mechanisms();
  auto mit = mechanisms.find(type);
  if (mit == mechanisms.end() || (mit->second.Info.Flags & CKF_VERIFY) == 0) return InvalidMechanismErr;
  auto normalized = normalizeVerifyMechanism(type, param, param_len);
  if (!normalized.ok()) return normalized.error();
  const types::SignatureAlgorithm* row = types::SigAlgFromPKCS11Mechanism(type, *normalized, param_len);
  if (row == nullptr) return InvalidMechanismErr;
  if (isPSSMechanism(type)) {
    if (auto h = pssVerifyParameters(type, *normalized, *row); !h.ok()) return h.error();
  }
  if (key == 0) return InvalidKeyHandleErr;
  {
    std::lock_guard lock(mutex_);
    Session* s = FindSession(sh);
    if (s == nullptr) return InvalidSessionErr;
    if (s->Operation != SessionOpType::kNone) return ActiveOperationErr;
  }
  auto loaded = loadVerificationKey(*p11svc_, key);
  if (!loaded.ok()) return loaded.error();
  if (loaded->KeyType != row->KeyAlgorithm.KeyType) return KeyTypeInconsistentErr;
  auto hash = newVerifyHash(type, *normalized, *row);
  if (!hash.ok()) return hash.error();

  std::lock_guard lock(mutex_);
  // The session may have gone, or started something else, while the key
  // was read.
  Session* s = FindSession(sh);
  if (s == nullptr) return InvalidSessionErr;
  if (s->Operation != SessionOpType::kNone) return ActiveOperationErr;
  s->Operation = SessionOpType::kVerify;
  s->VerifyOp.CkMechanism = types::CkMechanism{type, std::move(normalized).value(), param_len};
  s->VerifyOp.Hash = std::move(hash).value();
  s->VerifyOp.KeyHandle = key;
  s->VerifyOp.PublicKey = std::move(loaded->Key);
  return Ok();
}

Result<VerifyOperation> Context::takeVerifyOperation(CK_SESSION_HANDLE sh) {
  if (Status s = ValidateSession(sh); !s.ok()) return s.error();
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) return InvalidSessionErr;
  if (s->Operation != SessionOpType::kVerify) return OperationNotInitializedErr;
  VerifyOperation op = std::move(s->VerifyOp);
  s->VerifyOp = VerifyOperation{};
  s->Operation = SessionOpType::kNone;
  return op;
}

Status Context::VerifyUpdate(CK_SESSION_HANDLE sh, const Bytes& part) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) return InvalidSessionErr;
  if (s->Operation != SessionOpType::kVerify) return OperationNotInitializedErr;
  if (s->VerifyOp.Hash == nullptr || !s->VerifyOp.Hash->Write(part).ok()) {
    s->VerifyOp = VerifyOperation{};
    s->Operation = SessionOpType::kNone;
    return FunctionFailedErr;
  }
  return Ok();
}

Status Context::Verify(CK_SESSION_HANDLE sh, const Bytes& data, const Bytes& signature) {
  auto op = takeVerifyOperation(sh);
  if (!op.ok()) return op.error();
  if (op->Hash == nullptr || !op->Hash->Write(data).ok()) return FunctionFailedErr;
  return verifySignature(*op, signature);
}

Status Context::VerifyFinal(CK_SESSION_HANDLE sh, const Bytes& signature) {
  auto op = takeVerifyOperation(sh);
  if (!op.ok()) return op.error();
  if (op->Hash == nullptr) return FunctionFailedErr;
  return verifySignature(*op, signature);
}

void Context::AbortVerify(CK_SESSION_HANDLE sh) { (void)takeVerifyOperation(sh); }

}  // namespace zorv::context
