// Keychain items of a token: a certificate item and a key item made from a
// certificate's DER, as a token configuration publishes them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/encoding.h"
#include "platform/ctk/types.h"

namespace zorv::platform::ctk {

// An X.509 certificate the platform accepts: exactly one DER certificate,
// with no bytes after it.
class Certificate {
 public:
  // nullopt when the bytes are empty or not such a certificate.
  static std::optional<Certificate> FromDer(std::span<const std::uint8_t> der);
  const Bytes& Der() const { return der_; }

 private:
  explicit Certificate(Bytes der) : der_(std::move(der)) {}
  Bytes der_;
};

enum class KeyType { kRSA, kECSECPrimeRandom };
// "RSA", "ECSECPrimeRandom".
std::string_view KeyTypeName(KeyType t);

struct KeychainCertificate {
  ObjectId object_id;
  std::optional<std::string> label;
  Constraints constraints;
  Bytes der;

  // A certificate item for the certificate. Optional like the platform's
  // constructor; a Certificate that FromDer accepted always gives one.
  static std::optional<KeychainCertificate> Make(const Certificate& cert, ObjectId object_id);
  bool operator==(const KeychainCertificate&) const = default;
};

// A key that stands for the private key of a certificate; its type, size
// and public-key hash follow from the certificate. Capabilities start off.
struct KeychainKey {
  ObjectId object_id;
  std::optional<std::string> label;
  Constraints constraints;
  KeyType key_type = KeyType::kRSA;
  int key_size_bits = 0;
  // SHA-1 of the public key data: the PKCS#1 RSAPublicKey for RSA, the
  // uncompressed point for EC.
  Bytes public_key_hash;
  bool can_sign = false;
  bool can_decrypt = false;
  bool can_perform_key_exchange = false;
  bool suitable_for_login = false;

  // nullopt when the certificate's key is neither RSA nor EC on P-256,
  // P-384 or P-521 (the key types the platform makes key items for).
  static std::optional<KeychainKey> Make(const Certificate& cert, ObjectId object_id);
  bool operator==(const KeychainKey&) const = default;
};

using KeychainItem = std::variant<KeychainCertificate, KeychainKey>;

const ObjectId& ItemObjectId(const KeychainItem& item);
const std::optional<std::string>& ItemLabel(const KeychainItem& item);
const Constraints& ItemConstraints(const KeychainItem& item);
bool IsKey(const KeychainItem& item);

}  // namespace zorv::platform::ctk
