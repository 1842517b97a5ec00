// Self-signed certificates made on the spot, for the keychain item tests.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "common/encoding.h"

namespace zorv::platform::ctk::testing {

// kind: "RSA-2048", "RSA-3072", "P-256", "P-384", "P-521", "brainpoolP256r1",
// "Ed25519"; compressed: an EC key written as a compressed point.
inline Bytes MakeCertificate(const std::string& kind, bool compressed = false) {
  // A key that cannot be generated gives an empty result, so callers should check for that before
  // they use the bytes.
  EVP_PKEY* key = nullptr;
  if (kind.rfind("RSA-", 0) == 0) {
    // The size follows the dash: "RSA-3072" gives 3072.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(std::stoul(kind.substr(4))));
  } else if (kind == "Ed25519") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str());
  }
  if (key == nullptr) return {};
  if (compressed) {
    // Must be set before the key goes into the certificate, where the point is encoded. For P-256
    // that makes 33 bytes instead of 65.
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
  }
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ctk test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Signed last, since the signature covers the fields set above. Ed25519 takes no separate digest
  // and fails if given one.
  X509_sign(cert, key, kind == "Ed25519" ? nullptr : EVP_sha256());
  unsigned char* der = nullptr;
  // With a null pointer to start from, OpenSSL allocates the buffer itself, hence the OPENSSL_free
  // below.
  int len = i2d_X509(cert, &der);
  Bytes out;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The subjectPublicKey bits of the certificate's SubjectPublicKeyInfo.
inline Bytes PublicKeyBits(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  Bytes out;
  if (cert == nullptr) return out;
  const unsigned char* bits = nullptr;
  int len = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, X509_get_X509_PUBKEY(cert)) == 1) {
    // The bits belong to cert and have to be copied before it is freed.
    out.assign(bits, bits + len);
  }
  X509_free(cert);
  return out;
}

inline Bytes Sha1(const Bytes& data) {
  Bytes out(20);
  size_t len = 0;
  EVP_Q_digest(nullptr, "SHA1", nullptr, data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

}  // namespace zorv::platform::ctk::testing
