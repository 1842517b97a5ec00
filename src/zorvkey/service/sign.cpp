// Remote signing: the credential behind a key handle, the signing context
// of its account, the values of the signHash call, and the signature in
// the form PKCS#11 hosts expect.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>
#include <span>
#include <variant>

#include "common/encoding.h"
#include "log/log.h"
#include "zorvkey/service/service_impl.h"
#include "zorvkey/service/signing.h"
#include "zorvkey/types/curves.h"
#include "zorvkey/types/oids.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::service {

namespace {

// ---- DER writing ----

void AppendLength(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  Bytes be;
  for (std::size_t v = n; v != 0; v >>= 8) be.insert(be.begin(), static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(0x80 | be.size()));
  out.insert(out.end(), be.begin(), be.end());
}

Bytes Tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Bytes out{tag};
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Integer(std::uint64_t v) {
  Bytes be;
  do {
    be.insert(be.begin(), static_cast<std::uint8_t>(v & 0xFF));
    v >>= 8;
  } while (v != 0);
  // Unsigned values keep a clear sign bit.
  if ((be.front() & 0x80) != 0) be.insert(be.begin(), 0x00);
  return Tlv(0x02, be);
}

constexpr std::uint8_t kSequence = 0x30;

// AlgorithmIdentifier { oid, NULL }.
Bytes AlgorithmIdentifier(const types::Oid& oid) {
  return Tlv(kSequence, Concat({types::OidDer(oid), Bytes{0x05, 0x00}}));
}

// ---- DER reading ----

struct Element {
  std::uint32_t tag = 0;  // the identifier byte; kHighTag for high tag numbers
  std::span<const std::uint8_t> content;
};

constexpr std::uint32_t kHighTag = 0x100;

// Reads one element off the front of in (definite, minimal lengths only).
Result<Element> ReadElement(std::span<const std::uint8_t>& in) {
  std::size_t i = 0;
  if (in.empty()) return Error("data truncated");
  std::uint32_t tag = in[i++];
  if ((tag & 0x1F) == 0x1F) {
    // Only skipped over, never expected: the number itself is not kept.
    tag = kHighTag;
    for (bool first = true;; first = false) {
      if (i >= in.size()) return Error("data truncated");
      std::uint8_t b = in[i++];
      if (first && b == 0x80) return Error("tag number is not minimally encoded");
      if ((b & 0x80) == 0) break;
    }
  }
  if (i >= in.size()) return Error("data truncated");
  std::size_t len = in[i++];
  if (len == 0x80) return Error("indefinite length found (not DER)");
  if (len > 0x80) {
    std::size_t count = len & 0x7F;
    if (count > sizeof(std::size_t)) return Error("length too large");
    len = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (i >= in.size()) return Error("data truncated");
      if (k == 0 && in[i] == 0) return Error("superfluous leading zeros in length");
      len = (len << 8) | in[i++];
    }
    if (len < 0x80) return Error("non-minimal length");
  }
  if (len > in.size() - i) return Error("data truncated");
  Element e{tag, in.subspan(i, len)};
  in = in.subspan(i + len);
  return e;
}

Result<std::span<const std::uint8_t>> ReadExpected(std::span<const std::uint8_t>& in, std::uint8_t tag,
                                                   const char* what) {
  auto e = ReadElement(in);
  if (!e) return e.error();
  if (e->tag != tag) return Error(fmt::format("tags don't match: expected {} (tag {}), found tag {}", what, tag, e->tag));
  return e->content;
}

Result<types::Oid> ParseOid(std::span<const std::uint8_t> der) {
  if (der.empty()) return Error("zero length OBJECT IDENTIFIER");
  std::vector<std::uint64_t> values;
  std::uint64_t v = 0;
  bool fresh = true;
  for (std::uint8_t b : der) {
    if (fresh && b == 0x80) return Error("base 128 integer is not minimally encoded");
    if (v > (0xFFFFFFFFull >> 7)) return Error("base 128 integer too large");
    v = (v << 7) | (b & 0x7Fu);
    fresh = (b & 0x80) == 0;
    if (fresh) {
      values.push_back(v);
      v = 0;
    }
  }
  if (!fresh) return Error("truncated base 128 integer");
  types::Oid oid;
  std::uint64_t first = values.front();
  if (first < 80) {
    oid.push_back(static_cast<std::uint32_t>(first / 40));
    oid.push_back(static_cast<std::uint32_t>(first % 40));
  } else {
    oid.push_back(2);
    if (first - 80 > 0xFFFFFFFFull) return Error("base 128 integer too large");
    oid.push_back(static_cast<std::uint32_t>(first - 80));
  }
  for (std::size_t k = 1; k < values.size(); ++k) oid.push_back(static_cast<std::uint32_t>(values[k]));
  return oid;
}

// An unsigned INTEGER's value without leading zero bytes.
Result<std::span<const std::uint8_t>> UnsignedInteger(std::span<const std::uint8_t> content, const char* name) {
  if (content.empty()) return Error(fmt::format("empty integer {}", name));
  if ((content.front() & 0x80) != 0) return Error(fmt::format("negative integer {}", name));
  while (!content.empty() && content.front() == 0) content = content.subspan(1);
  return content;
}

// ---- attribute values ----

// A byte string as its bytes, text unchanged; other kinds have none.
std::optional<std::string> TextValue(const types::AttrValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Bytes>(&v)) return ToString(*b);
  return std::nullopt;
}

// The credential ID: text or bytes as they are, other kinds in their
// plain text form. No value at all counts as missing.
std::optional<std::string> IdValue(const types::AttrValue& v) {
  if (auto t = TextValue(v)) return t;
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, types::DateTime>) {
          return fmt::format("{}", x.time.time_since_epoch().count());
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
          return std::nullopt;  // handled above
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

std::string FirstText(const std::vector<types::Attribute>& attrs, CK_ATTRIBUTE_TYPE type) {
  for (const auto& a : attrs) {
    if (a.Type == type) return TextValue(a.V).value_or("");
  }
  return "";
}

std::optional<std::uint64_t> Unsigned(const types::AttrValue& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&v); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Logs a failure of Sign at error level and hands it back.
Error Failed(Error e) {
  log::Errorf("{}", e);
  return e;
}

}  // namespace

std::string ParameterText(const types::MechanismParameter& parameter) {
  if (const auto* p = std::get_if<types::PSSParams>(&parameter)) {
    return fmt::format("types.PSSParams{{HashAlg:0x{:x}, MGF:0x{:x}, SaltLength:0x{:x}}}", p->HashAlg, p->MGF,
                       p->SaltLength);
  }
  if (const auto* e = std::get_if<types::EddsaParams>(&parameter)) {
    std::vector<std::string> bytes;
    for (std::uint8_t b : e->ContextData) bytes.push_back(fmt::format("0x{:x}", b));
    return fmt::format("types.EddsaParams{{PhFlag:{}, ContextData:[]byte{{{}}}}}", e->PhFlag,
                       fmt::join(bytes, ", "));
  }
  return "<nil>";
}

Result<std::string> buildPSSParamsBase64(CK_MECHANISM_TYPE hashAlg, CK_RSA_PKCS_MGF_TYPE mgf, CK_ULONG saltLength) {
  const types::MGFAlgorithm* mgfAlg = types::MGFAlgFromPKCS11MGF(mgf);
  if (mgfAlg == nullptr) return Error(fmt::format("unsupported mgf: {}", mgf));
  // The parameters name the hash of the message and the hash of MGF1
  // separately; a host may choose them differently.
  const types::HashAlgorithm* hash = types::HashAlgFromPKCS11Mechanism(hashAlg);
  if (hash == nullptr) return Error(fmt::format("unsupported pss hash: {}", hashAlg));

  Bytes mgfId = Tlv(kSequence, Concat({types::OidDer(types::OIDMGF1), AlgorithmIdentifier(mgfAlg->HashOID)}));
  // saltLength is written even when 0: left out it would mean 20.
  Bytes params = Tlv(kSequence, Concat({Tlv(0xA0, AlgorithmIdentifier(hash->OID)), Tlv(0xA1, mgfId),
                                        Tlv(0xA2, Integer(saltLength)), Tlv(0xA3, Integer(1))}));
  return Base64Encode(params);
}

Result<DigestInfo> parseDigestInfo(const Bytes& data) {
  auto fail = [](const Error& cause) { return Error::Wrap("failed to unmarshal DigestInfo", cause); };
  std::span<const std::uint8_t> in(data);
  auto seq = ReadExpected(in, kSequence, "SEQUENCE");
  if (!seq) return fail(seq.error());
  std::span<const std::uint8_t> body = *seq;
  auto algId = ReadExpected(body, kSequence, "AlgorithmIdentifier");
  if (!algId) return fail(algId.error());
  std::span<const std::uint8_t> alg = *algId;
  auto oidDer = ReadExpected(alg, 0x06, "OBJECT IDENTIFIER");
  if (!oidDer) return fail(oidDer.error());
  auto oid = ParseOid(*oidDer);
  if (!oid) return fail(oid.error());
  if (!alg.empty()) {
    // Parameters of any kind; only their framing matters.
    if (auto params = ReadElement(alg); !params) return fail(params.error());
  }
  auto digest = ReadExpected(body, 0x04, "OCTET STRING");
  if (!digest) return fail(digest.error());
  return DigestInfo{Bytes(digest->begin(), digest->end()), types::OidText(*oid)};
}

Result<Bytes> ecdsaSignatureToRaw(const Bytes& signature, std::size_t byteSize) {
  if (signature.size() == 2 * byteSize) return signature;
  auto fail = [&](const Error& cause) {
    return Error::Wrap(fmt::format("unexpected ECDSA signature of {} bytes", signature.size()), cause);
  };
  std::span<const std::uint8_t> in(signature);
  auto seq = ReadExpected(in, kSequence, "SEQUENCE");
  if (!seq) return fail(seq.error());
  if (!in.empty()) return fail(Error("trailing data after the signature"));
  std::span<const std::uint8_t> body = *seq;
  Bytes raw(2 * byteSize, 0);
  std::array<const char*, 2> names = {"r", "s"};
  for (std::size_t k = 0; k < 2; ++k) {
    auto content = ReadExpected(body, 0x02, "INTEGER");
    if (!content) return fail(content.error());
    auto value = UnsignedInteger(*content, names[k]);
    if (!value) return fail(value.error());
    if (value->size() > byteSize) {
      return fail(Error(fmt::format("{} is longer than the curve's {} bytes", names[k], byteSize)));
    }
    std::copy(value->begin(), value->end(), raw.begin() + static_cast<std::ptrdiff_t>((k + 1) * byteSize - value->size()));
  }
  if (!body.empty()) return fail(Error("trailing data in the signature"));
  return raw;
}

Result<HashSigningParams> buildHashSigningParams(const types::SignatureAlgorithm& alg,
                                                 const types::MechanismParameter& parameter, const Bytes& data) {
  HashSigningParams p;
  if (!alg.OID.empty()) {
    p.signAlgo = types::OidText(alg.OID);
    if (!alg.HashAlgorithm.OID.empty()) p.hashAlgo = types::OidText(alg.HashAlgorithm.OID);
  }
  log::Tracef("parsing p11types pss params: {}", ParameterText(parameter));
  if (const auto* pss = std::get_if<types::PSSParams>(&parameter)) {
    auto params = buildPSSParamsBase64(pss->HashAlg, pss->MGF, pss->SaltLength);
    if (!params) {
      log::Errorf("Failed to build Sign Algo Params: {}", params.error());
      return params.error();
    }
    p.signAlgoParams = *params;
    log::Tracef("Successfully parsed pss params: \"{}\"", p.signAlgoParams);
  }
  if (alg.AlgorithmName == "NONEwithRSA") {
    auto info = parseDigestInfo(data);
    if (!info) return Error::Wrap("Failed to parse hash passed", info.error());
    p.hash = std::move(info->digest);
    p.hashAlgo = std::move(info->oid);
  } else {
    p.hash = data;
  }
  return p;
}

Result<std::size_t> service::curveByteSize(CK_OBJECT_HANDLE handle) {
  auto attrs = GetAttributes(handle, {CKA_KEY_TYPE, CKA_EC_PARAMS});
  if (!attrs) return Error::Wrap(fmt::format("failed to read the curve of handle_id: {}", handle), attrs.error());
  std::optional<std::string> params;
  for (const auto& a : *attrs) {
    if (a.Type == CKA_KEY_TYPE) {
      if (auto kt = Unsigned(a.V); kt && *kt != CKK_EC) {
        return Error(fmt::format("handle_id: {} is not an EC key (key type: {})", handle, *kt));
      }
    } else if (a.Type == CKA_EC_PARAMS && !params) {
      params = TextValue(a.V);
    }
  }
  if (!params || params->empty()) return Error(fmt::format("no EC parameters found for handle_id: {}", handle));
  const Bytes der = ToBytes(*params);
  for (const types::Oid* oid :
       {&types::OIDNamedCurveP224, &types::OIDNamedCurveP256, &types::OIDNamedCurveP384, &types::OIDNamedCurveP521,
        &types::OIDNamedCurveP192, &types::OIDNamedCurveBrainpoolP256r1, &types::OIDNamedCurveBrainpoolP256t1,
        &types::OIDNamedCurveBrainpoolP384r1, &types::OIDNamedCurveBrainpoolP384t1,
        &types::OIDNamedCurveBrainpoolP512r1, &types::OIDNamedCurveBrainpoolP512t1}) {
    if (types::OidDer(*oid) != der) continue;
    if (const types::Curve* curve = types::NamedCurveFromOID(*oid)) return static_cast<std::size_t>(curve->ByteSize());
  }
  return Error(fmt::format("unknown named curve in the EC parameters of handle_id: {}", handle));
}

Result<std::pair<remote::CallContext, std::string>> service::buildOAuthSignContext(
    const std::vector<types::Attribute>& attrs, CK_OBJECT_HANDLE handle) {
  std::string envKey = FirstText(attrs, CKA_APPLICATION);
  std::string userName = FirstText(attrs, types::CKA_CERT_USER_NAME);
  if (envKey.empty()) {
    log::Warnf("OAuth mode enabled but certificate has no CKA_APPLICATION attribute for handle_id: {}", handle);
    return std::pair{remote::CallContext{}, std::string{}};
  }
  log::Debugf("OAuth mode: certificate belongs to environment: {}, user: {}", envKey, userName);
  std::string key = AccountKey(envKey, userName);

  auto token = tokenMgr_->GetValid(key);
  if (!token) {
    log::Errorf("Failed to get valid token for mapKey {}: {}", key, token.error());
    return token.error();
  }

  log::Debugf("Sign: Token valid for {}, triggering immediate sync to update credential statuses", key);
  if (Status s = syncTokensAndCertificatesInternal(); !s) {
    log::Warnf("Sign: Failed to sync certificates after token refresh for {}: {}", key, s.error());
  }

  remote::CallContext ctx;
  ctx.oauth_access_token = token->AccessToken;
  ctx.oauth_env_key = envKey;
  // May sign the user in again: a signature is an interactive act anyway.
  // The platform refused this token, so the same one will not do.
  ctx.token_refresher = [tm = tokenMgr_, key, refused = token->AccessToken]() -> Result<std::string> {
    auto fresh = tm->GetValidReplacing(key, refused, false);
    if (!fresh) return fresh.error();
    return fresh->AccessToken;
  };
  ctx.cert_locker = certLocker(envKey, userName);
  addEnvironment(ctx, envKey);
  if (!ctx.api_host.empty()) {
    log::Debugf("OAuth mode: using API host for environment {}: {}", envKey, ctx.api_host);
  }
  log::Debugf("OAuth mode: using token for environment {}", envKey);
  return std::pair{std::move(ctx), std::move(envKey)};
}

Result<Bytes> service::Sign(CK_OBJECT_HANDLE handle, const Bytes& data, const types::CkMechanism& mechanism) {
  // One signature at a time per process, dialogs and network included.
  std::lock_guard l(signMutex_);
  const std::string hashHex = HexLower(data);
  log::Debugf("requesting hash signing for hash: {}, handle_id: {}, mechanism: {}", hashHex, handle,
              mechanism.Mechanism);

  const std::vector<CK_ATTRIBUTE_TYPE> wanted = {CKA_ID, CKA_APPLICATION, types::CKA_CERT_USER_NAME};
  auto attrs = GetAttributes(handle, wanted);
  if (!attrs) return attrs.error();
  if (attrs->empty()) {
    return Failed(Error(fmt::format("no pkcs11 attribute details found for given handle_id: {}, attribute_ids: [{}]",
                                    handle, fmt::join(wanted, " "))));
  }
  std::optional<std::string> credentialId;
  for (const auto& a : *attrs) {
    if (a.Type == CKA_ID) {
      credentialId = IdValue(a.V);
      break;
    }
  }
  // An unknown handle reads back without values; nothing may be signed
  // for it.
  if (!credentialId) return Failed(Error(fmt::format("CKA_ID attribute not found for handle_id: {}", handle)));
  log::Tracef("handle_id: {} is associated with credential_id : {}", handle, *credentialId);

  remote::CallContext ctx;
  std::string envKey;
  if (oauthEnabled_) {
    auto built = buildOAuthSignContext(*attrs, handle);
    if (!built) return built.error();
    ctx = std::move(built->first);
    envKey = std::move(built->second);
  }

  const types::SignatureAlgorithm* alg =
      types::SigAlgFromPKCS11Mechanism(mechanism.Mechanism, mechanism.Parameter, mechanism.ParameterLen);
  if (alg == nullptr) {
    return Failed(Error(fmt::format("No signature algorithm details found for pkcs11 mechanism: {}", mechanism.Mechanism)));
  }
  log::Tracef("mapped pkcs11 mechanism: {} to signature algorithm: {}", mechanism.Mechanism, alg->AlgorithmName);
  log::Tracef("calling hash signing api for hash: {}, credential_id : {}, signature_algoirthm: {}", hashHex,
              *credentialId, alg->AlgorithmName);

  auto params = buildHashSigningParams(*alg, mechanism.Parameter, data);
  if (!params) return params.error();

  // PKCS#11 hands out ECDSA signatures as r and s of the curve's size;
  // the curve is read before anything goes to the platform.
  std::optional<std::size_t> ecByteSize;
  if (alg->KeyAlgorithm.KeyType == CKK_EC) {
    auto size = curveByteSize(handle);
    if (!size) return Failed(size.error());
    ecByteSize = *size;
  }

  const std::string hashBase64 = Base64Encode(params->hash);
  log::Debugf("Hash to be signed is: {}", hashBase64);
  log::Tracef(
      "calling hash signing API with base64 hash: {}, credential_id : {}, signature_algorithm_oid: {}, "
      "signAlgoParams: {}",
      hashBase64, *credentialId, params->signAlgo, params->signAlgoParams);

  auto resp = sscli_->SignUsingCredential(ctx, envKey, *credentialId, params->signAlgo, params->hashAlgo, hashBase64,
                                          {params->signAlgoParams});
  if (!resp) {
    return Failed(Error::Wrap(fmt::format("hash signing failed for hash: {}, credential_id: {}, signature_algorithm: {}",
                                          hashHex, *credentialId, alg->AlgorithmName),
                              resp.error()));
  }
  if (resp->signatures.empty()) return Failed(Error("No signatures returned from signing API"));
  auto signature = Base64Decode(resp->signatures.front());
  if (!signature) return Failed(Error::Wrap("failed to decode base64 signature", Error("illegal base64 data")));

  Bytes out = std::move(*signature);
  if (ecByteSize) {
    auto raw = ecdsaSignatureToRaw(out, *ecByteSize);
    if (!raw) return Failed(raw.error());
    out = std::move(*raw);
  }
  log::Debugf("hash signing successful for hash: {}, credential_id: {}, signature_algorithm: {}, signature: {}",
              hashHex, *credentialId, alg->AlgorithmName, HexLower(out));
  return out;
}

}  // namespace zorv::service
