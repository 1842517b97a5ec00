// The PKCS#11 objects built from one credential's certificate: an X.509
// certificate object, a public-key object and a private-key object. An
// object is nothing but its ordered attribute list; each class below adds
// one layer of attributes through its setter.
//
// The private key never exists here: the private-key object carries only
// public values and flags.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ossl.h"
#include "common/result.h"
#include "zorvkey/types/attribute.h"

namespace zorv::types {

class IObject {
 public:
  virtual ~IObject() = default;
  // The list in order of appending.
  virtual const std::vector<Attribute>& Attributes() const = 0;
  // Appends the pair with Valid false; an entry of the same type already in
  // the list stays as it is.
  virtual void SetAttributeValue(CK_ATTRIBUTE_TYPE type, AttrValue value) = 0;
};

class Object : public IObject {
 public:
  const std::vector<Attribute>& Attributes() const override { return attributes_; }
  void SetAttributeValue(CK_ATTRIBUTE_TYPE type, AttrValue value) override;

  // CKA_CLASS.
  void SetObjectAttributes(CK_OBJECT_CLASS cls);

 private:
  std::vector<Attribute> attributes_;
};

class Storage : public Object {
 public:
  // CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL.
  void SetStorageAttributes(bool token, bool isPrivate, bool modifiable, std::string label);
};

class Certificate : public Storage {
 public:
  void SetCertificateAttributes(CK_ULONG certificateType, bool trusted, CK_ULONG category, AttrValue checkValue,
                                DateTime startDate, DateTime endDate);
};

class X509PublicKeyCertificate : public Certificate {
 public:
  // Takes a reference of its own to the certificate.
  explicit X509PublicKeyCertificate(X509* certificate);

  // The parsed certificate the object was built from.
  X509* Parsed() const { return certificate_.get(); }

  void SetX509PublicKeyCertificateAttributes(AttrValue subject, AttrValue id, AttrValue issuer,
                                             AttrValue serialNumber, AttrValue value, AttrValue url,
                                             AttrValue hashOfSubjectPublicKey, AttrValue hashOfIssuerPublicKey,
                                             CK_ULONG javaMidpSecurityDomain);

 private:
  ossl::X509Ptr certificate_;
};

class Key : public Storage {
 public:
  void SetKeyAttributes(CK_KEY_TYPE keyType, AttrValue id, DateTime startDate, DateTime endDate, bool derive,
                        bool local, AttrValue keyGenMechanism, AttrValue allowedMechanisms);
};

class PublicKey : public Key {
 public:
  void SetPublicKeyAttributes(AttrValue subject, bool encrypt, bool verify, bool verifyRecover, bool wrap,
                              bool trusted, AttrValue wrapTemplate);
};

class RSAPublicKey : public PublicKey {};
class ECDSAPublicKey : public PublicKey {};

class PrivateKey : public Key {
 public:
  void SetPrivateKeyAttributes(AttrValue subject, bool sensitive, bool decrypt, bool sign, bool signRecover,
                               bool unwrap, bool extractable, bool alwaysSensitive, bool neverExtractable,
                               bool wrapWithTrusted, AttrValue unwrapTemplate, bool alwaysAuthenticate);
};

class RSAPrivateKey : public PrivateKey {
 public:
  void SetRSAPrivateKeyAttributes(AttrValue modulus, AttrValue publicExponent, AttrValue modulusBits,
                                  AttrValue privateExponent, AttrValue prime1, AttrValue prime2,
                                  AttrValue exponent1, AttrValue exponent2, AttrValue coefficient);
};

class ECDSAPrivateKey : public PrivateKey {};

// The certificate object of a credential. The certificate is not consumed:
// the object takes its own reference. `der` is the encoding it was parsed
// from: CKA_VALUE holds those bytes, since OpenSSL's re-encoding of an
// accepted but not strictly canonical certificate can differ from them.
Result<std::unique_ptr<IObject>> NewX509PublicKeyCertificate(const std::string& id, const std::string& label,
                                                             const std::string& certificateType,
                                                             X509* certificate, std::span<const std::uint8_t> der);

// A certificate's notBefore and notAfter, in UTC; nothing when either
// cannot be read.
struct Validity {
  DateTime start;
  DateTime end;
};
std::optional<Validity> CertificateValidity(const X509* certificate);

// The key objects of a credential, all built from the certificate's public
// key (the private-key objects too: they hold public values only). Their
// CKA_START_DATE and CKA_END_DATE are the certificate's validity; without
// one, the time of the build.
Result<std::unique_ptr<IObject>> NewRSAPublicKey(const std::string& id, const std::string& label,
                                                 const EVP_PKEY* publicKey,
                                                 std::optional<Validity> validity = std::nullopt);
Result<std::unique_ptr<IObject>> NewRSAPrivateKey(const std::string& id, const std::string& label,
                                                  const EVP_PKEY* publicKey,
                                                  std::optional<Validity> validity = std::nullopt);
Result<std::unique_ptr<IObject>> NewECDSAPublicKey(const std::string& id, const std::string& label,
                                                   const EVP_PKEY* publicKey,
                                                   std::optional<Validity> validity = std::nullopt);
Result<std::unique_ptr<IObject>> NewECDSAPrivateKey(const std::string& id, const std::string& label,
                                                    const EVP_PKEY* publicKey,
                                                    std::optional<Validity> validity = std::nullopt);

// Parses one DER certificate; bytes after it are refused.
Result<ossl::X509Ptr> ParseCertificate(std::span<const std::uint8_t> der);

}  // namespace zorv::types
