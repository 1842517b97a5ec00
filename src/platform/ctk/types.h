// The vocabulary shared by the token configuration store, token plugins and
// the token host: object identifiers, token operations and their access
// constraints, the system's key algorithms, and errors of the token domain.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/encoding.h"

namespace zorv::platform::ctk {

// The identifier of a keychain item of a token, and the key identifier the
// host passes back to a session: a text, a number or bytes.
using ObjectId = std::variant<std::string, std::int64_t, Bytes>;

// The text itself, the decimal number, or the bytes in lower-case hex.
std::string ObjectIdText(const ObjectId& id);
// "text", "number" or "bytes".
std::string_view ObjectIdTypeName(const ObjectId& id);

// Token operations with the numbers the system gives them.
enum class TokenOperation : int {
  kNone = 0,
  kReadData = 1,
  kSignData = 2,
  kDecryptData = 3,
  kPerformKeyExchange = 4,
};

// "none", "readData", "signData", "decryptData", "performKeyExchange".
std::string_view OperationName(TokenOperation op);
// Those names, or the short forms "read", "sign", "decrypt", "keyexchange".
std::optional<TokenOperation> ParseOperation(std::string_view name);

// The access constraint of an item for one operation: true (always allowed,
// no authentication), false (never allowed), or a text that the token
// defines, for which the host asks the session to authenticate first.
using Constraint = std::variant<bool, std::string>;
using Constraints = std::map<TokenOperation, Constraint>;

// "true", "false", or the text in double quotes.
std::string ConstraintText(const Constraint& c);

// The system's key algorithms that token sessions are asked about: the six
// signature families with SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512, and
// the RSA encryption algorithms.
enum class SystemAlgorithm : int {
  kRSASignatureDigestPKCS1v15SHA1,
  kRSASignatureDigestPKCS1v15SHA224,
  kRSASignatureDigestPKCS1v15SHA256,
  kRSASignatureDigestPKCS1v15SHA384,
  kRSASignatureDigestPKCS1v15SHA512,
  kRSASignatureMessagePKCS1v15SHA1,
  kRSASignatureMessagePKCS1v15SHA224,
  kRSASignatureMessagePKCS1v15SHA256,
  kRSASignatureMessagePKCS1v15SHA384,
  kRSASignatureMessagePKCS1v15SHA512,
  kRSASignatureDigestPSSSHA1,
  kRSASignatureDigestPSSSHA224,
  kRSASignatureDigestPSSSHA256,
  kRSASignatureDigestPSSSHA384,
  kRSASignatureDigestPSSSHA512,
  kRSASignatureMessagePSSSHA1,
  kRSASignatureMessagePSSSHA224,
  kRSASignatureMessagePSSSHA256,
  kRSASignatureMessagePSSSHA384,
  kRSASignatureMessagePSSSHA512,
  kECDSASignatureDigestX962SHA1,
  kECDSASignatureDigestX962SHA224,
  kECDSASignatureDigestX962SHA256,
  kECDSASignatureDigestX962SHA384,
  kECDSASignatureDigestX962SHA512,
  kECDSASignatureMessageX962SHA1,
  kECDSASignatureMessageX962SHA224,
  kECDSASignatureMessageX962SHA256,
  kECDSASignatureMessageX962SHA384,
  kECDSASignatureMessageX962SHA512,
  kRSAEncryptionRaw,
  kRSAEncryptionPKCS1,
  kRSAEncryptionOAEPSHA1,
  kRSAEncryptionOAEPSHA224,
  kRSAEncryptionOAEPSHA256,
  kRSAEncryptionOAEPSHA384,
  kRSAEncryptionOAEPSHA512,
};

// Every algorithm above, in declaration order.
std::span<const SystemAlgorithm> AllSystemAlgorithms();
// The system constant's name, e.g. "kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256".
std::string_view AlgorithmName(SystemAlgorithm a);
// A constant's name, with or without its "kSecKeyAlgorithm" prefix.
std::optional<SystemAlgorithm> ParseAlgorithm(std::string_view name);

// The algorithm of one request as the system hands it to a session: the
// target that the session is asked to perform, and the algorithms the
// request was converted from on its way (for instance the message form a
// digest request came from).
class KeyAlgorithm {
 public:
  explicit KeyAlgorithm(SystemAlgorithm target, std::vector<SystemAlgorithm> used = {})
      : target_(target), used_(std::move(used)) {}

  SystemAlgorithm Target() const { return target_; }
  const std::vector<SystemAlgorithm>& Used() const { return used_; }

  // True when a is the target.
  bool IsAlgorithm(SystemAlgorithm a) const { return a == target_; }
  // True when a is the target or one of the algorithms used on the way.
  bool SupportsAlgorithm(SystemAlgorithm a) const;

  // The target's name, then " (used: " and the used names joined by ", "
  // and ")" when there are any.
  std::string Description() const;

 private:
  SystemAlgorithm target_;
  std::vector<SystemAlgorithm> used_;
};

// Error codes of the token domain.
enum class TokenErrorCode : std::int64_t {
  kNotImplemented = -1,
  kCommunicationError = -2,
  kCorruptedData = -3,
  kCanceledByUser = -4,
  kAuthenticationFailed = -5,
  kObjectNotFound = -6,
  kTokenNotFound = -7,
  kBadParameter = -8,
  kAuthenticationNeeded = -9,
};

inline constexpr std::string_view kTokenErrorDomain = "CryptoTokenKit";

// An error as a session answers it: a domain and a code, with an optional
// description (sessions that report bare codes leave it empty).
struct TokenError {
  std::string domain{kTokenErrorDomain};
  std::int64_t code = 0;
  std::string description;

  static TokenError Of(TokenErrorCode code, std::string description = {});
  bool Is(TokenErrorCode c) const { return domain == kTokenErrorDomain && code == static_cast<std::int64_t>(c); }
  // "domain=CryptoTokenKit code=-8 (badParameter)", then
  // " description=..." when there is one.
  std::string Text() const;
  bool operator==(const TokenError&) const = default;
};

// "badParameter" and so on; "unknown" for codes outside the list.
std::string_view TokenErrorCodeName(std::int64_t code);

// A value or a TokenError.
template <class T>
class [[nodiscard]] TokenResult {
 public:
  TokenResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}            // NOLINT
  TokenResult(TokenError error) : v_(std::in_place_index<1>, std::move(error)) {}    // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const TokenError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, TokenError> v_;
};

}  // namespace zorv::platform::ctk
