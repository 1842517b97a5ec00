/*
 * Turns a certificate and its public key into ordered PKCS#11 attribute lists. The builders first
 * read everything that can fail out of OpenSSL and only then create the object, so an error never
 * leaves a half-filled one behind. The setters append in call order, which makes the order of
 * calls in a builder the order of the list: values specific to the object type come first, the
 * storage flags, label and class near the end. Dates come from the certificate's validity where
 * there is one, otherwise from the clock.
 */
#include "zorvkey/types/object.h"

#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <ctime>
#include <utility>

#include "common/clock.h"
#include "zorvkey/types/curves.h"
#include "zorvkey/types/oids.h"

namespace zorv::types {
namespace {

// A fresh reading of the clock, in UTC, for each date attribute.
DateTime NowUtc() { return DateTime{Now(), 0}; }

// The null test has to come first, because ASN1_TIME_to_tm takes a null time to mean the current
// time and would report success.
std::optional<DateTime> AsnTimeUtc(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The broken-down time is in GMT, so timegm is needed; mktime would shift it by the host's time
  // zone.
  return DateTime{std::chrono::system_clock::from_time_t(timegm(&tm)), 0};
}

// Without a validity the clock is read twice, start before end, so the two dates can differ
// slightly.
Validity ValidityOrNow(const std::optional<Validity>& v) { return v ? *v : Validity{NowUtc(), NowUtc()}; }

// DER length octets.
void AppendDerLength(Bytes& out, std::size_t len) {
  // Short form: a length up to 127 is its own single octet, so 65 becomes 41.
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  Bytes digits;
  // Collects the octets lowest first, and the insert below reverses them. A length of 300 gives
  // 2C, 01 here and is written as 82 01 2C. Zero never gets this far, so there is at least one
  // digit.
  for (std::size_t v = len; v != 0; v >>= 8) digits.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.rbegin(), digits.rend());
}

// The leading 04 is the OCTET STRING tag, not the 04 that marks an uncompressed point in ECPoint.
// A 65-byte point therefore starts 04 41 04.
Bytes DerOctetString(const Bytes& content) {
  Bytes out{0x04};
  AppendDerLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Big-endian with no leading zero or sign octet, the form PKCS#11 uses for big integers: 65537
// gives 01 00 01. A value of zero gives an empty result.
Bytes BigNumBytes(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// The result is the whole DER INTEGER with tag and length, not just the number: serial 5 gives 02
// 01 05. The first i2d call, with a null output, only measures.
Result<Bytes> SerialNumberDer(X509* certificate) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  int len = serial != nullptr ? i2d_ASN1_INTEGER(serial, nullptr) : -1;
  if (len <= 0) return Error(ossl::LastError("cannot encode the serial number"));
  Bytes out(static_cast<std::size_t>(len));
  // i2d_ASN1_INTEGER moves the pointer it is given past the bytes it writes, so it gets a copy of
  // the buffer's address.
  unsigned char* p = out.data();
  if (i2d_ASN1_INTEGER(serial, &p) != len) return Error(ossl::LastError("cannot encode the serial number"));
  return out;
}

// The encoding the certificate was parsed from.
Result<Bytes> NameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(name, &der, &len) != 1) {
    return Error(ossl::LastError("cannot encode the certificate's name"));
  }
  // The pointer from X509_NAME_get0_der belongs to the name, so the bytes are copied and outlive
  // the certificate.
  return Bytes(der, der + len);
}

// SHA-1 of the subjectPublicKey BIT STRING content, without its
// unused-bits octet.
Result<Bytes> SubjectPublicKeyHash(X509* certificate) {
  // This pointer and the key pointer below are borrowed from the certificate and must not be
  // freed.
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(certificate);
  const unsigned char* key = nullptr;
  int keyLen = 0;
  if (spki == nullptr || X509_PUBKEY_get0_param(nullptr, &key, &keyLen, nullptr, spki) != 1 || keyLen < 0 ||
      (key == nullptr && keyLen > 0)) {
    return Error(ossl::LastError("cannot read the subject public key info"));
  }
  // The digest is fetched from the module's own library context. If no provider there offers
  // SHA-1, the hash fails, and with it the whole certificate object.
  ossl::Md sha1(EVP_MD_fetch(ossl::LibCtx(), "SHA1", nullptr));
  // A SHA-1 digest has 20 bytes; the check on outLen below confirms that exactly this many were
  // written.
  Bytes out(20);
  unsigned int outLen = 0;
  if (!sha1 ||
      EVP_Digest(key, static_cast<std::size_t>(keyLen), out.data(), &outLen, sha1.get(), nullptr) != 1 ||
      outLen != out.size()) {
    return Error(ossl::LastError("sha-1 digest failed"));
  }
  return out;
}

// Big-endian modulus and exponent, with the modulus length in significant bits: a 2048-bit key has
// 256 modulus bytes and modulusBits 2048.
struct RSAValues {
  Bytes modulus;
  Bytes publicExponent;
  std::int64_t modulusBits = 0;
};

// A null key, a key of another type and a key whose numbers cannot be read all end in the same
// error, so callers need no null test of their own.
Result<RSAValues> ReadRSAPublicKey(const EVP_PKEY* key) {
  const Error notRSA("not rsa public key");
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return notRSA;
  // Both start as null because EVP_PKEY_get_bn_param allocates a number only when given a null
  // pointer, and would otherwise write into an existing one.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
             EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  // Ownership is taken before the result is tested, so that n is still freed when reading e fails.
  ossl::BigNum nOwned(n);
  ossl::BigNum eOwned(e);
  if (!got) {
    ossl::LastError();  // leave no stale errors on the thread
    return notRSA;
  }
  return RSAValues{BigNumBytes(n), BigNumBytes(e), BN_num_bits(n)};
}

// The shared named-curve object of an EC key. Keys with explicit
// parameters carry no curve name and are refused like unknown curves.
Result<const Curve*> ReadECCurve(const EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "EC")) return Error("not ecdsa public key");
  char name[80] = {};
  std::size_t nameLen = 0;
  const Curve* curve = nullptr;
  // A name that does not fit the buffer makes this call fail, and the key is then refused as
  // having no known curve.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &nameLen) == 1) {
    // The group name, such as prime256v1, is turned into OpenSSL's numeric identifier, which
    // selects the shared Curve object. No key-specific curve is created, so there is nothing to
    // free.
    curve = CurveFromNid(OBJ_txt2nid(name));
  } else {
    ossl::LastError();  // leave no stale errors on the thread
  }
  if (curve == nullptr) return Error("ecdsa_invalid_named_curve_error");
  return curve;
}

Result<Bytes> ECParams(const Curve* curve) {
  std::optional<Oid> oid = OIDFromNamedCurve(curve);
  if (!oid) return Error("ecdsa_invalid_named_curve_error");
  // DER needs two arcs, the first at most 2, the second below 40 under 0 and 1.
  const Oid& arcs = *oid;
  // DER folds the first two arcs into one number, 40 times the first plus the second, so 1.2
  // becomes 42. Under 0 or 1 a second arc of 40 or more would collide with another identifier,
  // hence the test before encoding.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
    return Error::Wrap("ecdsa_curve_to_asn1_marshal_error", Error("invalid object identifier"));
  }
  return OidDer(arcs);
}

// 04 || X || Y, each coordinate left-padded to the curve's byte length,
// wrapped in an OCTET STRING.
Result<Bytes> ECPoint(const EVP_PKEY* key, const Curve* curve) {
  // As in ReadRSAPublicKey, null lets OpenSSL allocate, and the owners below free whatever was
  // obtained even if only X could be read.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
             EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  ossl::BigNum xOwned(x);
  ossl::BigNum yOwned(y);
  if (!got) return Error::Wrap("ecdsa_get_ec_point_error", Error(ossl::LastError("no public point")));
  const auto size = static_cast<std::size_t>(curve->ByteSize());
  // One marker byte and two coordinates: with a curve size of 32 the point has 65 bytes, X at
  // offset 1 and Y at offset 33.
  Bytes point(1 + 2 * size);
  point[0] = 0x04;
  // BN_bn2binpad fills with zeros on the left, so a coordinate with leading zero bytes keeps its
  // place; plain BN_bn2bin would shorten it and shift Y. It returns -1 when the number does not
  // fit.
  if (BN_bn2binpad(x, point.data() + 1, static_cast<int>(size)) < 0 ||
      BN_bn2binpad(y, point.data() + 1 + size, static_cast<int>(size)) < 0) {
    return Error::Wrap("ecdsa_get_ec_point_error", Error("coordinate longer than the curve"));
  }
  return DerOctetString(point);
}

// CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_CLASS.
void SetCommonTail(Storage& object, bool isPrivate, const std::string& label, CK_OBJECT_CLASS cls) {
  // Each object built here is a token object that the host cannot modify; only privacy, label and
  // class vary.
  object.SetStorageAttributes(true, isPrivate, false, label);
  object.SetObjectAttributes(cls);
}

// Appends the layers shared by RSA and EC public keys, after the builder has added the key's own
// values. The key is offered for verifying only. A std::monostate puts the attribute type in the
// list without a value, as for the subject and the wrap template.
void SetPublicKeyLayers(PublicKey& object, const std::string& id, const std::string& label, CK_KEY_TYPE keyType,
                        const std::optional<Validity>& validity) {
  object.SetPublicKeyAttributes(std::monostate{}, /*encrypt=*/false, /*verify=*/true, /*verifyRecover=*/false,
                                /*wrap=*/false, /*trusted=*/false, std::monostate{});
  Validity dates = ValidityOrNow(validity);
  object.SetKeyAttributes(keyType, id, dates.start, dates.end, /*derive=*/false, /*local=*/false, std::monostate{},
                          std::monostate{});
  SetCommonTail(object, /*isPrivate=*/false, label, CKO_PUBLIC_KEY);
}

// Private-key counterpart of SetPublicKeyLayers, offering signing only. The four protection flags
// must agree: alwaysSensitive goes with sensitive true, neverExtractable with extractable false,
// so change them together.
void SetPrivateKeyLayers(PrivateKey& object, const std::string& id, const std::string& label,
                         CK_KEY_TYPE keyType, const std::optional<Validity>& validity) {
  object.SetPrivateKeyAttributes(std::monostate{}, /*sensitive=*/true, /*decrypt=*/false, /*sign=*/true,
                                 /*signRecover=*/false, /*unwrap=*/false, /*extractable=*/false,
                                 /*alwaysSensitive=*/true, /*neverExtractable=*/true, /*wrapWithTrusted=*/false,
                                 std::monostate{}, /*alwaysAuthenticate=*/false);
  Validity dates = ValidityOrNow(validity);
  object.SetKeyAttributes(keyType, id, dates.start, dates.end, /*derive=*/false, /*local=*/false, std::monostate{},
                          std::monostate{});
  SetCommonTail(object, /*isPrivate=*/true, label, CKO_PRIVATE_KEY);
}

}  // namespace

void Object::SetAttributeValue(CK_ATTRIBUTE_TYPE type, AttrValue value) {
  // Nothing looks for an existing entry, so calling a setter twice on one object leaves two
  // entries of the same type. The builders below append each type once.
  attributes_.push_back(Attribute{type, std::move(value), false});
}

// The braces widen the class to the 64-bit type used for the numeric attributes whatever the width
// of CK_ULONG, and would reject a narrowing conversion at compile time.
void Object::SetObjectAttributes(CK_OBJECT_CLASS cls) { SetAttributeValue(CKA_CLASS, std::uint64_t{cls}); }

void Storage::SetStorageAttributes(bool token, bool isPrivate, bool modifiable, std::string label) {
  SetAttributeValue(CKA_TOKEN, token);
  SetAttributeValue(CKA_PRIVATE, isPrivate);
  SetAttributeValue(CKA_MODIFIABLE, modifiable);
  SetAttributeValue(CKA_LABEL, std::move(label));
}

// The dates share CKA_START_DATE and CKA_END_DATE with Key::SetKeyAttributes; certificates and
// keys are separate branches of Storage, so the two setters never meet in one object.
void Certificate::SetCertificateAttributes(CK_ULONG certificateType, bool trusted, CK_ULONG category,
                                           AttrValue checkValue, DateTime startDate, DateTime endDate) {
  SetAttributeValue(CKA_CERTIFICATE_TYPE, std::uint64_t{certificateType});
  SetAttributeValue(CKA_TRUSTED, trusted);
  SetAttributeValue(CKA_CERTIFICATE_CATEGORY, std::uint64_t{category});
  SetAttributeValue(CKA_CHECK_VALUE, std::move(checkValue));
  SetAttributeValue(CKA_START_DATE, startDate);
  SetAttributeValue(CKA_END_DATE, endDate);
}

X509PublicKeyCertificate::X509PublicKeyCertificate(X509* certificate) {
  // The count is raised before the pointer is stored, since certificate_ releases one reference
  // when destroyed. With a null certificate or a failed increment it stays empty, and Parsed
  // returns nullptr.
  if (certificate != nullptr && X509_up_ref(certificate) == 1) certificate_.reset(certificate);
}

// Most parameters are AttrValue, so the compiler cannot catch swapped arguments such as subject
// and issuer; keep calls in this order.
void X509PublicKeyCertificate::SetX509PublicKeyCertificateAttributes(
    AttrValue subject, AttrValue id, AttrValue issuer, AttrValue serialNumber, AttrValue value, AttrValue url,
    AttrValue hashOfSubjectPublicKey, AttrValue hashOfIssuerPublicKey, CK_ULONG javaMidpSecurityDomain) {
  SetAttributeValue(CKA_SUBJECT, std::move(subject));
  SetAttributeValue(CKA_ID, std::move(id));
  SetAttributeValue(CKA_ISSUER, std::move(issuer));
  SetAttributeValue(CKA_SERIAL_NUMBER, std::move(serialNumber));
  SetAttributeValue(CKA_VALUE, std::move(value));
  SetAttributeValue(CKA_URL, std::move(url));
  SetAttributeValue(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, std::move(hashOfSubjectPublicKey));
  SetAttributeValue(CKA_HASH_OF_ISSUER_PUBLIC_KEY, std::move(hashOfIssuerPublicKey));
  SetAttributeValue(CKA_JAVA_MIDP_SECURITY_DOMAIN, std::uint64_t{javaMidpSecurityDomain});
}

// The id and the two mechanism parameters are AttrValue so that a caller can pass std::monostate
// for a value it does not have; the flags and dates must be given.
void Key::SetKeyAttributes(CK_KEY_TYPE keyType, AttrValue id, DateTime startDate, DateTime endDate, bool derive,
                           bool local, AttrValue keyGenMechanism, AttrValue allowedMechanisms) {
  SetAttributeValue(CKA_KEY_TYPE, std::uint64_t{keyType});
  SetAttributeValue(CKA_ID, std::move(id));
  SetAttributeValue(CKA_START_DATE, startDate);
  SetAttributeValue(CKA_END_DATE, endDate);
  SetAttributeValue(CKA_DERIVE, derive);
  SetAttributeValue(CKA_LOCAL, local);
  SetAttributeValue(CKA_KEY_GEN_MECHANISM, std::move(keyGenMechanism));
  SetAttributeValue(CKA_ALLOWED_MECHANISMS, std::move(allowedMechanisms));
}

void PublicKey::SetPublicKeyAttributes(AttrValue subject, bool encrypt, bool verify, bool verifyRecover, bool wrap,
                                       bool trusted, AttrValue wrapTemplate) {
  SetAttributeValue(CKA_SUBJECT, std::move(subject));
  SetAttributeValue(CKA_ENCRYPT, encrypt);
  SetAttributeValue(CKA_VERIFY, verify);
  SetAttributeValue(CKA_VERIFY_RECOVER, verifyRecover);
  SetAttributeValue(CKA_WRAP, wrap);
  SetAttributeValue(CKA_TRUSTED, trusted);
  SetAttributeValue(CKA_WRAP_TEMPLATE, std::move(wrapTemplate));
}

// Eight bool parameters stand in an unbroken row, so a misplaced one compiles and silently changes
// what the key permits. Name them in comments at the call, as SetPrivateKeyLayers does.
void PrivateKey::SetPrivateKeyAttributes(AttrValue subject, bool sensitive, bool decrypt, bool sign,
                                         bool signRecover, bool unwrap, bool extractable, bool alwaysSensitive,
                                         bool neverExtractable, bool wrapWithTrusted, AttrValue unwrapTemplate,
                                         bool alwaysAuthenticate) {
  SetAttributeValue(CKA_SUBJECT, std::move(subject));
  SetAttributeValue(CKA_SENSITIVE, sensitive);
  SetAttributeValue(CKA_DECRYPT, decrypt);
  SetAttributeValue(CKA_SIGN, sign);
  SetAttributeValue(CKA_SIGN_RECOVER, signRecover);
  SetAttributeValue(CKA_UNWRAP, unwrap);
  SetAttributeValue(CKA_EXTRACTABLE, extractable);
  SetAttributeValue(CKA_ALWAYS_SENSITIVE, alwaysSensitive);
  SetAttributeValue(CKA_NEVER_EXTRACTABLE, neverExtractable);
  SetAttributeValue(CKA_WRAP_WITH_TRUSTED, wrapWithTrusted);
  SetAttributeValue(CKA_UNWRAP_TEMPLATE, std::move(unwrapTemplate));
  SetAttributeValue(CKA_ALWAYS_AUTHENTICATE, alwaysAuthenticate);
}

// The private parts are parameters so that their types appear in the list; NewRSAPrivateKey passes
// std::monostate for all six.
void RSAPrivateKey::SetRSAPrivateKeyAttributes(AttrValue modulus, AttrValue publicExponent, AttrValue modulusBits,
                                               AttrValue privateExponent, AttrValue prime1, AttrValue prime2,
                                               AttrValue exponent1, AttrValue exponent2, AttrValue coefficient) {
  SetAttributeValue(CKA_MODULUS, std::move(modulus));
  SetAttributeValue(CKA_PUBLIC_EXPONENT, std::move(publicExponent));
  SetAttributeValue(CKA_MODULUS_BITS, std::move(modulusBits));
  SetAttributeValue(CKA_PRIVATE_EXPONENT, std::move(privateExponent));
  SetAttributeValue(CKA_PRIME_1, std::move(prime1));
  SetAttributeValue(CKA_PRIME_2, std::move(prime2));
  SetAttributeValue(CKA_EXPONENT_1, std::move(exponent1));
  SetAttributeValue(CKA_EXPONENT_2, std::move(exponent2));
  SetAttributeValue(CKA_COEFFICIENT, std::move(coefficient));
}

Result<std::unique_ptr<IObject>> NewX509PublicKeyCertificate(const std::string& id, const std::string& label,
                                                             const std::string& certificateType,
                                                             X509* certificate, std::span<const std::uint8_t> der) {
  if (certificate == nullptr) return Error("no certificate");
  // The fallible reads are done before the object is made. SerialNumberDer and
  // SubjectPublicKeyHash rely on the null test above.
  Result<Bytes> serial = SerialNumberDer(certificate);
  if (!serial) return serial.error();
  Result<Bytes> keyHash = SubjectPublicKeyHash(certificate);
  if (!keyHash) return keyHash.error();
  Result<Bytes> subject = NameDer(X509_get_subject_name(certificate));
  if (!subject) return subject.error();
  Result<Bytes> issuer = NameDer(X509_get_issuer_name(certificate));
  if (!issuer) return issuer.error();

  auto object = std::make_unique<X509PublicKeyCertificate>(certificate);
  // The given DER is copied unchanged into the value, so the caller's buffer may go away
  // afterwards. The URL and the issuer key hash are listed without values, and the security domain
  // is 0.
  object->SetX509PublicKeyCertificateAttributes(
      std::move(*subject), id, std::move(*issuer), std::move(*serial), Bytes(der.begin(), der.end()), std::monostate{}, std::move(*keyHash), std::monostate{}, 0);
  // If either date is unreadable, both are replaced by the build time; a single good date is not
  // kept.
  Validity dates = ValidityOrNow(CertificateValidity(certificate));
  object->SetCertificateAttributes(CKC_X_509, /*trusted=*/false, /*category=*/0, std::monostate{}, dates.start,
                                   dates.end);
  SetCommonTail(*object, /*isPrivate=*/false, label, CKO_CERTIFICATE);
  // A separate attribute from CKA_CERTIFICATE_TYPE: that one holds the number CKC_X_509, this one
  // the caller's string. It comes last, after the class.
  object->SetAttributeValue(CKA_CERT_TYPE, certificateType);
  return std::unique_ptr<IObject>(std::move(object));
}

Result<std::unique_ptr<IObject>> NewRSAPublicKey(const std::string& id, const std::string& label,
                                                 const EVP_PKEY* publicKey, std::optional<Validity> validity) {
  Result<RSAValues> rsa = ReadRSAPublicKey(publicKey);
  if (!rsa) return rsa.error();
  auto object = std::make_unique<RSAPublicKey>();
  object->SetAttributeValue(CKA_MODULUS, std::move(rsa->modulus));
  object->SetAttributeValue(CKA_PUBLIC_EXPONENT, std::move(rsa->publicExponent));
  // Passed as std::int64_t, while the other numeric attributes go in as std::uint64_t; code
  // reading the list has to allow for both.
  object->SetAttributeValue(CKA_MODULUS_BITS, rsa->modulusBits);
  SetPublicKeyLayers(*object, id, label, CKK_RSA, validity);
  return std::unique_ptr<IObject>(std::move(object));
}

// Takes the public key, as only the modulus, exponent and bit length are filled in. A host sees an
// RSA private key it can name and select, with no secret in it.
Result<std::unique_ptr<IObject>> NewRSAPrivateKey(const std::string& id, const std::string& label,
                                                  const EVP_PKEY* publicKey, std::optional<Validity> validity) {
  Result<RSAValues> rsa = ReadRSAPublicKey(publicKey);
  if (!rsa) return rsa.error();
  auto object = std::make_unique<RSAPrivateKey>();
  object->SetRSAPrivateKeyAttributes(std::move(rsa->modulus), std::move(rsa->publicExponent), rsa->modulusBits,
                                     std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
                                     std::monostate{}, std::monostate{});
  SetPrivateKeyLayers(*object, id, label, CKK_RSA, validity);
  return std::unique_ptr<IObject>(std::move(object));
}

Result<std::unique_ptr<IObject>> NewECDSAPublicKey(const std::string& id, const std::string& label,
                                                   const EVP_PKEY* publicKey, std::optional<Validity> validity) {
  Result<const Curve*> curve = ReadECCurve(publicKey);
  if (!curve) return curve.error();
  Result<Bytes> params = ECParams(*curve);
  if (!params) return params.error();
  // The point needs the curve found above, because its coordinates are padded to that curve's
  // size.
  Result<Bytes> point = ECPoint(publicKey, *curve);
  if (!point) return point.error();
  auto object = std::make_unique<ECDSAPublicKey>();
  object->SetAttributeValue(CKA_EC_PARAMS, std::move(*params));
  object->SetAttributeValue(CKA_EC_POINT, std::move(*point));
  SetPublicKeyLayers(*object, id, label, CKK_EC, validity);
  return std::unique_ptr<IObject>(std::move(object));
}

// Unlike the public-key object, this one carries the curve parameters but no CKA_EC_POINT, so a
// key whose point cannot be read is not refused here.
Result<std::unique_ptr<IObject>> NewECDSAPrivateKey(const std::string& id, const std::string& label,
                                                    const EVP_PKEY* publicKey, std::optional<Validity> validity) {
  Result<const Curve*> curve = ReadECCurve(publicKey);
  if (!curve) return curve.error();
  Result<Bytes> params = ECParams(*curve);
  if (!params) return params.error();
  auto object = std::make_unique<ECDSAPrivateKey>();
  object->SetAttributeValue(CKA_EC_PARAMS, std::move(*params));
  SetPrivateKeyLayers(*object, id, label, CKK_EC, validity);
  return std::unique_ptr<IObject>(std::move(object));
}

// Both dates or none: one unreadable date discards the other, so callers never see a half-set
// Validity. The times are borrowed from the certificate and converted to values before returning.
std::optional<Validity> CertificateValidity(const X509* certificate) {
  if (certificate == nullptr) return std::nullopt;
  auto start = AsnTimeUtc(X509_get0_notBefore(certificate));
  auto end = AsnTimeUtc(X509_get0_notAfter(certificate));
  if (!start || !end) return std::nullopt;
  return Validity{*start, *end};
}

Result<ossl::X509Ptr> ParseCertificate(std::span<const std::uint8_t> der) {
  // Created in our own context so that its key is decoded there too.
  X509* target = X509_new_ex(ossl::LibCtx(), nullptr);
  if (target == nullptr) return Error(ossl::LastError("cannot allocate a certificate"));
  // d2i_X509 advances this pointer past what it consumed, which is what the trailing-data test
  // compares. The span itself is untouched.
  const unsigned char* p = der.data();
  if (d2i_X509(&target, &p, static_cast<long>(der.size())) == nullptr) {
    X509_free(target);  // d2i has already freed it and left nullptr; kept for safety
    return Error(ossl::LastError("cannot parse the certificate"));
  }
  ossl::X509Ptr certificate(target);
  // If the certificate ends at byte 990 of a 1000-byte input, p stops ten bytes short of the end
  // and the input is refused. This also keeps stray bytes out of CKA_VALUE when the same span goes
  // to NewX509PublicKeyCertificate. The certificate is already owned here, so this return frees
  // it.
  if (p != der.data() + der.size()) return Error("trailing data after the certificate");
  return certificate;
}

}  // namespace zorv::types
