/*
 * Builds keychain items from a certificate's DER. Parse decides what counts as a certificate:
 * FromDer uses it to accept the bytes, and KeychainKey::Make uses it again to reach the public
 * key. DescribeKey reduces that key to type, size and encoded data, and Sha1 hashes the data for
 * the item. The accessors at the end read the fields that both kinds of item share.
 */
#include "platform/ctk/items.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string_view>

#include "common/ossl.h"

namespace zorv::platform::ctk {
namespace {

ossl::X509Ptr Parse(std::span<const std::uint8_t> der) {
  if (der.empty()) return nullptr;
  // Made beforehand so that d2i_X509 decodes into an object tied to this library context and not
  // to the default one.
  ossl::X509Ptr cert(X509_new_ex(ossl::LibCtx(), nullptr));
  if (!cert) return nullptr;
  const unsigned char* p = der.data();
  X509* raw = cert.get();
  if (d2i_X509(&raw, &p, static_cast<long>(der.size())) == nullptr) {
    // d2i_X509 frees the object it was given when it fails.
    (void)cert.release();
    return nullptr;
  }
  // d2i_X509 moves p past the bytes it used. For an 800-byte certificate in an 802-byte span, p
  // stops two bytes short of the end and the input is refused.
  if (p != der.data() + der.size()) return nullptr;
  return cert;
}

// Gives nullopt when the library context offers no SHA1, for example because of its provider
// setup.
std::optional<Bytes> Sha1(std::span<const std::uint8_t> data) {
  ossl::Md md(EVP_MD_fetch(ossl::LibCtx(), "SHA1", nullptr));
  if (!md) return std::nullopt;
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md.get())));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr) != 1) return std::nullopt;
  out.resize(len);
  return out;
}

struct PublicKeyFacts {
  KeyType type;
  int bits;
  Bytes data;
};

std::optional<PublicKeyFacts> DescribeKey(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) {
    unsigned char* der = nullptr;
    // With a null der, i2d_PublicKey allocates the buffer itself, so it is copied and then
    // released with OPENSSL_free.
    int len = i2d_PublicKey(key, &der);
    if (len <= 0) return std::nullopt;
    Bytes data(der, der + len);
    OPENSSL_free(der);
    return PublicKeyFacts{KeyType::kRSA, EVP_PKEY_get_bits(key), std::move(data)};
  }
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    std::size_t group_len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1) {
      return std::nullopt;
    }
    std::string_view name(group, group_len);
    // The size comes from the curve name, as the point's length would not give it: a P-521
    // coordinate takes 66 bytes, or 528 bits. Either spelling of a curve's name is accepted.
    int bits = 0;
    if (name == "prime256v1" || name == "P-256") {
      bits = 256;
    } else if (name == "secp384r1" || name == "P-384") {
      bits = 384;
    } else if (name == "secp521r1" || name == "P-521") {
      bits = 521;
    } else {
      return std::nullopt;
    }
    std::size_t len = 0;
    // The call without a buffer only asks for the length; the second one fills the point.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1) {
      return std::nullopt;
    }
    Bytes point(len);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len) !=
        1) {
      return std::nullopt;
    }
    point.resize(len);
    // The platform's key data is the uncompressed point; a certificate that
    // carries the compressed form is expanded first.
    if (!point.empty() && point[0] != 0x04) {
      // The conversion format is set on a duplicate, because the key passed in belongs to the
      // certificate and should stay as it is. On P-256 a compressed point of 33 bytes becomes 65:
      // the 0x04 byte and two coordinates of 32.
      ossl::PKey copy(EVP_PKEY_dup(key));
      if (!copy) return std::nullopt;
      if (EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1) {
        return std::nullopt;
      }
      if (EVP_PKEY_get_octet_string_param(copy.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1) {
        return std::nullopt;
      }
      point.assign(len, 0);
      if (EVP_PKEY_get_octet_string_param(copy.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                          &len) != 1) {
        return std::nullopt;
      }
      point.resize(len);
    }
    return PublicKeyFacts{KeyType::kECSECPrimeRandom, bits, std::move(point)};
  }
  return std::nullopt;
}

}  // namespace

// The parsed form is dropped and the bytes are kept exactly as given, so Der() returns the input
// unchanged.
std::optional<Certificate> Certificate::FromDer(std::span<const std::uint8_t> der) {
  if (!Parse(der)) return std::nullopt;
  return Certificate(Bytes(der.begin(), der.end()));
}

std::string_view KeyTypeName(KeyType t) { return t == KeyType::kRSA ? "RSA" : "ECSECPrimeRandom"; }

std::optional<KeychainCertificate> KeychainCertificate::Make(const Certificate& cert, ObjectId object_id) {
  KeychainCertificate item;
  item.object_id = std::move(object_id);
  item.der = cert.Der();
  return item;
}

std::optional<KeychainKey> KeychainKey::Make(const Certificate& cert, ObjectId object_id) {
  ossl::X509Ptr x509 = Parse(cert.Der());
  if (!x509) return std::nullopt;
  // The key is borrowed from x509: it must not be freed here and is valid only while x509 lives.
  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  if (key == nullptr) return std::nullopt;
  auto facts = DescribeKey(key);
  if (!facts) return std::nullopt;
  auto hash = Sha1(facts->data);
  if (!hash) return std::nullopt;
  KeychainKey item;
  item.object_id = std::move(object_id);
  item.key_type = facts->type;
  item.key_size_bits = facts->bits;
  item.public_key_hash = std::move(*hash);
  return item;
}

const ObjectId& ItemObjectId(const KeychainItem& item) {
  // The explicit return type matters: without it the lambda would return a copy, and the function
  // a reference to a dead temporary. The reference is good for as long as the item is.
  return std::visit([](const auto& i) -> const ObjectId& { return i.object_id; }, item);
}

const std::optional<std::string>& ItemLabel(const KeychainItem& item) {
  return std::visit([](const auto& i) -> const std::optional<std::string>& { return i.label; }, item);
}

const Constraints& ItemConstraints(const KeychainItem& item) {
  return std::visit([](const auto& i) -> const Constraints& { return i.constraints; }, item);
}

bool IsKey(const KeychainItem& item) { return std::holds_alternative<KeychainKey>(item); }

}  // namespace zorv::platform::ctk
