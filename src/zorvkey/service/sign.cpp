// Remote signing: the credential behind a key handle, the signing context
// of its account, the values of the signHash call, and the signature in
// the form PKCS#11 hosts expect.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <span>
#include <variant>

#include "common/encoding.h"
#include "der/der.h"
#include "log/log.h"
#include "zorvkey/service/service_impl.h"
#include "zorvkey/service/signing.h"
#include "zorvkey/types/curves.h"
#include "zorvkey/types/oids.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::service {

namespace {

// A credential signs only with its own account's token: a sign-in as
// another account (the dialog lets the user choose) cannot serve it.
Result<store::TokenDetails> RequireAccount(store::TokenDetails token, const std::string& key) {
  std::string got = token.UserName + ":" + token.EnvKey;
  if (got == key) return token;
  log::Errorf("Signed in as {}, but the credential belongs to {}", got, key);
  // Both the first token lookup and the refresher in buildOAuthSignContext end here, so a sign-in
  // as a different user stops the signature even halfway through a call. Naming both accounts
  // tells the user which one to choose.
  return Error(fmt::format("signed in as {}, but the credential belongs to {}; sign in as {}", got, key, key));
}

// ---- attribute values ----

// A byte string as its bytes, text unchanged; other kinds have none.
std::optional<std::string> TextValue(const types::AttrValue& v) {
  // A number or a date ends at nullopt. An empty string still counts as a value, so callers that
  // need content must test for emptiness themselves, as curveByteSize does.
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Bytes>(&v)) return ToString(*b);
  return std::nullopt;
}

// The credential ID: text or bytes as they are, other kinds in their
// plain text form. No value at all counts as missing.
std::optional<std::string> IdValue(const types::AttrValue& v) {
  // Text and bytes return here, which leaves only the other kinds for the visitor below.
  if (auto t = TextValue(v)) return t;
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        // The empty alternative needs its own branch: it has to come out as "missing", so that
        // Sign refuses the handle instead of sending some placeholder text as the credential ID.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, types::DateTime>) {
          // A date becomes the raw tick count of its clock since the epoch, so the text depends on
          // that clock's resolution.
          return fmt::format("{}", x.time.time_since_epoch().count());
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
          // The visitor is compiled for every alternative, so text and bytes need a branch even
          // though it is not reached.
          return std::nullopt;  // handled above
        } else {
          // The stored unsigned value 42 gives "42".
          return fmt::format("{}", x);
        }
      },
      v);
}

// The first attribute of the type decides, even if a later one has text. An absent attribute, a
// value that is not text and an empty text all give "", so callers cannot tell them apart.
std::string FirstText(const std::vector<types::Attribute>& attrs, CK_ATTRIBUTE_TYPE type) {
  for (const auto& a : attrs) {
    if (a.Type == type) return TextValue(a.V).value_or("");
  }
  return "";
}

// Accepts either integer kind. A negative value is refused rather than cast, since -1 would turn
// into 18446744073709551615 and pass as a huge size or key type.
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
    // Doubled braces print as single ones. SHA-256 with a 32-byte salt reads
    // "types.PSSParams{HashAlg:0x250, MGF:0x2, SaltLength:0x20}".
    return fmt::format("types.PSSParams{{HashAlg:0x{:x}, MGF:0x{:x}, SaltLength:0x{:x}}}", p->HashAlg, p->MGF,
                       p->SaltLength);
  }
  if (const auto* e = std::get_if<types::EddsaParams>(&parameter)) {
    std::vector<std::string> bytes;
    for (std::uint8_t b : e->ContextData) bytes.push_back(fmt::format("0x{:x}", b));
    // The inner triple braces are an escaped brace around one placeholder: context bytes 1 and 255
    // print as "[]byte{0x1, 0xff}".
    return fmt::format("types.EddsaParams{{PhFlag:{}, ContextData:[]byte{{{}}}}}", e->PhFlag,
                       fmt::join(bytes, ", "));
  }
  // Reached for each parameter that is neither PSS nor EdDSA, including none at all.
  return "<nil>";
}

Result<std::string> buildPSSParamsBase64(CK_MECHANISM_TYPE hashAlg, CK_RSA_PKCS_MGF_TYPE mgf, CK_ULONG saltLength) {
  // Both lookups come before any encoding, so an unknown code gives an error and never a partial
  // structure.
  const types::MGFAlgorithm* mgfAlg = types::MGFAlgFromPKCS11MGF(mgf);
  if (mgfAlg == nullptr) return Error(fmt::format("unsupported mgf: {}", mgf));
  // The parameters name the hash of the message and the hash of MGF1
  // separately; a host may choose them differently.
  const types::HashAlgorithm* hash = types::HashAlgFromPKCS11Mechanism(hashAlg);
  if (hash == nullptr) return Error(fmt::format("unsupported pss hash: {}", hashAlg));

  // MGF1 takes a hash as its own parameter, so its identifier is a SEQUENCE of the MGF1 OID and a
  // complete AlgorithmIdentifier. The tags 0xA0 to 0xA3 below are the explicit context tags 0 to 3
  // that tell the four fields apart; their order is fixed.
  Bytes mgfId = der::Sequence({der::OidDer(types::OIDMGF1), der::AlgorithmIdentifier(mgfAlg->HashOID)});
  // saltLength is written even when 0: left out it would mean 20.
  Bytes params = der::Sequence({der::Tlv(0xA0, der::AlgorithmIdentifier(hash->OID)), der::Tlv(0xA1, mgfId),
                                der::Tlv(0xA2, der::Integer(saltLength)), der::Tlv(0xA3, der::Integer(1))});
  return Base64Encode(params);
}

Result<DigestInfo> parseDigestInfo(const Bytes& data) {
  auto fail = [](const Error& cause) { return Error::Wrap("failed to unmarshal DigestInfo", cause); };
  // Each read takes an element off the front of the view it is given, so the order of the calls is
  // the order of the structure: "body" yields the algorithm and then the digest, "alg" the OID and
  // then its parameters. A SHA-256 DigestInfo of 51 bytes ends as a 32-byte digest and the OID
  // 2.16.840.1.101.3.4.2.1.
  der::ByteView in(data);
  auto seq = der::ReadExpected(in, der::kSequence, "SEQUENCE");
  if (!seq) return fail(seq.error());
  der::ByteView body = *seq;
  auto algId = der::ReadExpected(body, der::kSequence, "AlgorithmIdentifier");
  if (!algId) return fail(algId.error());
  der::ByteView alg = *algId;
  auto oidDer = der::ReadExpected(alg, der::kObjectIdentifier, "OBJECT IDENTIFIER");
  if (!oidDer) return fail(oidDer.error());
  auto oid = der::ParseOid(*oidDer);
  if (!oid) return fail(oid.error());
  // Hosts write the parameters as NULL or leave them out; both are accepted, but a truncated
  // element is an error.
  if (!alg.empty()) {
    // Parameters of any kind; only their framing matters.
    if (auto params = der::ReadElement(alg); !params) return fail(params.error());
  }
  auto digest = der::ReadExpected(body, der::kOctetString, "OCTET STRING");
  if (!digest) return fail(digest.error());
  // The digest is copied out of the view, so the result does not depend on the lifetime of "data".
  return DigestInfo{Bytes(digest->begin(), digest->end()), types::OidText(*oid)};
}

Result<Bytes> ecdsaSignatureToRaw(const Bytes& signature, std::size_t byteSize) {
  // The length test comes first, before any DER is parsed. For P-256, byteSize is 32: 64 bytes
  // pass through unchanged, while a DER value of 71 bytes is unpacked into 64.
  if (signature.size() == 2 * byteSize) return signature;
  auto raw = der::EcdsaSigToRaw(signature, byteSize);
  if (!raw) return Error::Wrap(fmt::format("unexpected ECDSA signature of {} bytes", signature.size()), raw.error());
  return raw;
}

Result<HashSigningParams> buildHashSigningParams(const types::SignatureAlgorithm& alg,
                                                 const types::MechanismParameter& parameter, const Bytes& data) {
  HashSigningParams p;
  // Without a signature OID both names stay empty, even if the algorithm lists a hash. The hash is
  // named only where it has an OID of its own.
  if (!alg.OID.empty()) {
    p.signAlgo = types::OidText(alg.OID);
    if (!alg.HashAlgorithm.OID.empty()) p.hashAlgo = types::OidText(alg.HashAlgorithm.OID);
  }
  log::Tracef("parsing p11types pss params: {}", ParameterText(parameter));
  // Only PSS parameters fill signAlgoParams; for every other kind it stays empty. A PSS parameter
  // that cannot be encoded ends the call, so no signature is requested with the salt or hash left
  // out.
  if (const auto* pss = std::get_if<types::PSSParams>(&parameter)) {
    auto params = buildPSSParamsBase64(pss->HashAlg, pss->MGF, pss->SaltLength);
    if (!params) {
      log::Errorf("Failed to build Sign Algo Params: {}", params.error());
      return params.error();
    }
    p.signAlgoParams = *params;
    log::Tracef("Successfully parsed pss params: \"{}\"", p.signAlgoParams);
  }
  // Here the host has already hashed the message and wrapped the digest, so the mechanism cannot
  // say which hash it was. The OID inside the data does, and it replaces any hashAlgo set above.
  if (alg.AlgorithmName == "NONEwithRSA") {
    auto info = parseDigestInfo(data);
    if (!info) return Error::Wrap("Failed to parse hash passed", info.error());
    p.hash = std::move(info->digest);
    p.hashAlgo = std::move(info->oid);
  } else {
    // The data goes out as the host passed it; no hashing happens here.
    p.hash = data;
  }
  return p;
}

Result<std::size_t> service::curveByteSize(const std::vector<types::Attribute>& attrs, CK_OBJECT_HANDLE handle) {
  std::optional<std::string> params;
  for (const auto& a : attrs) {
    // The loop runs over all attributes instead of stopping at the curve, so a key type that
    // contradicts EC is caught in whatever order the two arrive. A key type that is absent or not
    // a number is let through, and the curve parameters decide alone.
    if (a.Type == CKA_KEY_TYPE) {
      if (auto kt = Unsigned(a.V); kt && *kt != CKK_EC) {
        return Error(fmt::format("handle_id: {} is not an EC key (key type: {})", handle, *kt));
      }
    } else if (a.Type == CKA_EC_PARAMS && !params) {
      // The first readable value wins; one without text or bytes leaves the slot open for a later
      // attribute.
      params = TextValue(a.V);
    }
  }
  if (!params || params->empty()) return Error(fmt::format("no EC parameters found for handle_id: {}", handle));
  // The parameters are compared as the full DER encoding of a curve's OID, tag and length
  // included. Curves described by explicit parameters or by a name string match nothing and end in
  // the error below.
  const Bytes der = ToBytes(*params);
  for (const types::Oid* oid :
       {&types::OIDNamedCurveP224, &types::OIDNamedCurveP256, &types::OIDNamedCurveP384, &types::OIDNamedCurveP521,
        &types::OIDNamedCurveP192, &types::OIDNamedCurveBrainpoolP256r1, &types::OIDNamedCurveBrainpoolP256t1,
        &types::OIDNamedCurveBrainpoolP384r1, &types::OIDNamedCurveBrainpoolP384t1,
        &types::OIDNamedCurveBrainpoolP512r1, &types::OIDNamedCurveBrainpoolP512t1}) {
    if (types::OidDer(*oid) != der) continue;
    // The size is that of one half of the signature: 32 bytes for P-256, and 66 for P-521, since
    // 521 bits round up to 66 bytes.
    if (const types::Curve* curve = types::NamedCurveFromOID(*oid)) return static_cast<std::size_t>(curve->ByteSize());
  }
  return Error(fmt::format("unknown named curve in the EC parameters of handle_id: {}", handle));
}

Result<std::size_t> service::modulusByteSize(const std::vector<types::Attribute>& attrs,
                                             CK_OBJECT_HANDLE handle) {
  // Whichever of the two attributes first gives a usable size decides; an unusable one is passed
  // over so that the other can still answer.
  for (const auto& a : attrs) {
    if (a.Type == CKA_MODULUS_BITS) {
      // Rounds up to whole bytes: 2048 bits give 256, 2049 give 257. Zero bits count as no answer.
      if (auto bits = Unsigned(a.V); bits && *bits > 0) return static_cast<std::size_t>((*bits + 7) / 8);
    } else if (a.Type == CKA_MODULUS) {
      if (auto n = TextValue(a.V)) {
        // Leading zero bytes are not part of the number: a 2048-bit modulus stored in 257 bytes
        // with a zero in front gives 257 - 1 = 256. A modulus of zeros only, or an empty one,
        // gives no size.
        std::size_t lead = n->find_first_not_of('\0');
        if (lead != std::string::npos) return n->size() - lead;
      }
    }
  }
  return Error(fmt::format("no RSA modulus found for handle_id: {}", handle));
}

Result<std::pair<remote::CallContext, std::string>> service::buildOAuthSignContext(
    const std::vector<types::Attribute>& attrs, CK_OBJECT_HANDLE handle) {
  std::string envKey = FirstText(attrs, CKA_APPLICATION);
  std::string userName = FirstText(attrs, types::CKA_CERT_USER_NAME);
  // Not an error: Sign goes on with an empty context and an empty environment key, so the request
  // carries no account token from here.
  if (envKey.empty()) {
    log::Warnf("OAuth mode enabled but certificate has no CKA_APPLICATION attribute for handle_id: {}", handle);
    return std::pair{remote::CallContext{}, std::string{}};
  }
  log::Debugf("OAuth mode: certificate belongs to environment: {}, user: {}", envKey, userName);
  std::string key = AccountKey(envKey, userName);

  auto token = tokenMgr_->GetValid(key);
  // A token of the wrong account turns into an error here, so the one test below covers both a
  // failed lookup and a mismatch.
  if (token) token = RequireAccount(std::move(token).value(), key);
  if (!token) {
    log::Errorf("Failed to get valid token for mapKey {}: {}", key, token.error());
    return token.error();
  }

  log::Debugf("Sign: Token valid for {}, triggering immediate sync to update credential statuses", key);
  // A failed sync is only logged. It refreshes what the store knows, while the token and
  // credential for this signature are already in hand.
  if (Status s = syncTokensAndCertificatesInternal(); !s) {
    log::Warnf("Sign: Failed to sync certificates after token refresh for {}: {}", key, s.error());
  }

  remote::CallContext ctx;
  ctx.oauth_access_token = token->AccessToken;
  ctx.oauth_env_key = envKey;
  // May sign the user in again: a signature is an interactive act anyway.
  // The platform refused this token, so the same one will not do.
  ctx.token_refresher = [tm = tokenMgr_, key, refused = token->AccessToken]() -> Result<std::string> {
    // The refresher owns copies of the manager pointer, the key and the refused token, so it stays
    // valid after this method returns. The new token passes the same account check as the first
    // one.
    auto fresh = tm->GetValidReplacing(key, refused, false);
    if (fresh) fresh = RequireAccount(std::move(fresh).value(), key);
    if (!fresh) return fresh.error();
    return fresh->AccessToken;
  };
  ctx.cert_locker = certLocker(envKey, userName);
  addEnvironment(ctx, envKey);
  if (!ctx.api_host.empty()) {
    log::Debugf("OAuth mode: using API host for environment {}: {}", envKey, ctx.api_host);
  }
  log::Debugf("OAuth mode: using token for environment {}", envKey);
  // The environment key is moved out last because the steps above still read it.
  return std::pair{std::move(ctx), std::move(envKey)};
}

Result<Bytes> service::Sign(CK_OBJECT_HANDLE handle, const Bytes& data, const types::CkMechanism& mechanism,
                            const types::SignatureAlgorithm* alg) {
  // One signature at a time per process, dialogs and network included.
  std::lock_guard l(signMutex_);
  // This hex form serves logs and error texts only. It shows the data as the host gave it, which
  // for NONEwithRSA is the whole DigestInfo and not the digest that is sent.
  const std::string hashHex = HexLower(data);
  log::Debugf("requesting hash signing for hash: {}, handle_id: {}, mechanism: {}", hashHex, handle,
              mechanism.Mechanism);

  const std::vector<CK_ATTRIBUTE_TYPE> wanted = {CKA_ID, CKA_APPLICATION, types::CKA_CERT_USER_NAME};
  // The key's size attributes come with the same read of its row.
  std::vector<CK_ATTRIBUTE_TYPE> read = wanted;
  // The extra types go into a separate list, so the error below names only the attributes that
  // identify the credential and its account.
  read.insert(read.end(), {CKA_KEY_TYPE, CKA_EC_PARAMS, CKA_MODULUS_BITS, CKA_MODULUS});
  auto attrs = GetAttributes(handle, read);
  if (!attrs) return attrs.error();
  if (attrs->empty()) {
    return Failed(Error(fmt::format("no pkcs11 attribute details found for given handle_id: {}, attribute_ids: [{}]",
                                    handle, fmt::join(wanted, " "))));
  }
  std::optional<std::string> credentialId;
  for (const auto& a : *attrs) {
    if (a.Type == CKA_ID) {
      // The first CKA_ID settles the matter, even when it has no value.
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
  // Without OAuth the context and the environment key reach the platform call empty.
  if (oauthEnabled_) {
    auto built = buildOAuthSignContext(*attrs, handle);
    if (!built) return built.error();
    ctx = std::move(built->first);
    envKey = std::move(built->second);
  }

  // Must stay ahead of buildHashSigningParams, which takes the algorithm by reference.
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
  // The algorithm decides which size is needed, while curveByteSize checks the key's own type. An
  // EC mechanism used with an RSA key therefore fails here, before the request.
  if (alg->KeyAlgorithm.KeyType == CKK_EC) {
    auto size = curveByteSize(*attrs, handle);
    if (!size) return Failed(size.error());
    ecByteSize = *size;
  }
  // An RSA signature is exactly as long as the modulus; anything else the
  // platform sends is no signature of this key.
  std::optional<std::size_t> rsaByteSize;
  // A key without a modulus, such as an EC key, fails here for an RSA mechanism.
  if (alg->KeyAlgorithm.KeyType == CKK_RSA) {
    auto size = modulusByteSize(*attrs, handle);
    if (!size) return Failed(size.error());
    rsaByteSize = *size;
  }

  // Encodes the hash from the parameters, not "data": for NONEwithRSA with SHA-256 that is 32
  // bytes, not 51.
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
  // Guards the call to front(), which is undefined on an empty list. Only the first signature is
  // used, as one hash was sent.
  if (resp->signatures.empty()) return Failed(Error("No signatures returned from signing API"));
  auto signature = Base64Decode(resp->signatures.front());
  if (!signature) return Failed(Error::Wrap("failed to decode base64 signature", Error("illegal base64 data")));

  Bytes out = std::move(*signature);
  // Handed out, an empty value would read as a signature of nothing.
  if (out.empty()) return Failed(Error("empty signature returned from signing API"));
  // A 2048-bit key must give 256 bytes. Some hosts size their buffers by the modulus, so a
  // different length must not get through.
  if (rsaByteSize && out.size() != *rsaByteSize) {
    return Failed(Error(fmt::format("RSA signature of {} bytes returned for a key of {} bytes", out.size(), *rsaByteSize)));
  }
  // From here on an ECDSA signature has exactly twice the curve size, 64 bytes for P-256,
  // whichever form the platform chose.
  if (ecByteSize) {
    auto raw = ecdsaSignatureToRaw(out, *ecByteSize);
    if (!raw) return Failed(raw.error());
    out = std::move(*raw);
  }
  // The signature's hex form is only worth making for a line that is written.
  if (log::Enabled(log::Level::kDebug)) {
    log::Debugf("hash signing successful for hash: {}, credential_id: {}, signature_algorithm: {}, signature: {}",
                hashHex, *credentialId, alg->AlgorithmName, HexLower(out));
  }
  return out;
}

}  // namespace zorv::service
