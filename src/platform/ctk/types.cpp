/*
 * Turns the shared token vocabulary into text and parses operation and algorithm names back. Two
 * constant tables drive the names: algorithms are found by position when printing and by search
 * when parsing, while operations are searched both ways. The algorithm table's order is verified
 * at compile time because the positional lookup depends on it. Error text is built from a domain,
 * a numeric code and an optional description.
 */
#include "platform/ctk/types.h"

#include <algorithm>
#include <array>

namespace zorv::platform::ctk {
namespace {

using A = SystemAlgorithm;

struct AlgorithmRow {
  SystemAlgorithm algorithm;
  std::string_view name;
};

// Every name in the table must start with this, because ParseAlgorithm cuts off its 16 characters
// without comparing them.
constexpr std::string_view kAlgorithmPrefix = "kSecKeyAlgorithm";

// One row per enumerator, in declaration order (checked by the lookup).
constexpr std::array<AlgorithmRow, 37> kAlgorithms{{
    {A::kRSASignatureDigestPKCS1v15SHA1, "kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1"},
    {A::kRSASignatureDigestPKCS1v15SHA224, "kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA224"},
    {A::kRSASignatureDigestPKCS1v15SHA256, "kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256"},
    {A::kRSASignatureDigestPKCS1v15SHA384, "kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384"},
    {A::kRSASignatureDigestPKCS1v15SHA512, "kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512"},
    {A::kRSASignatureMessagePKCS1v15SHA1, "kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1"},
    {A::kRSASignatureMessagePKCS1v15SHA224, "kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224"},
    {A::kRSASignatureMessagePKCS1v15SHA256, "kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256"},
    {A::kRSASignatureMessagePKCS1v15SHA384, "kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384"},
    {A::kRSASignatureMessagePKCS1v15SHA512, "kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512"},
    {A::kRSASignatureDigestPSSSHA1, "kSecKeyAlgorithmRSASignatureDigestPSSSHA1"},
    {A::kRSASignatureDigestPSSSHA224, "kSecKeyAlgorithmRSASignatureDigestPSSSHA224"},
    {A::kRSASignatureDigestPSSSHA256, "kSecKeyAlgorithmRSASignatureDigestPSSSHA256"},
    {A::kRSASignatureDigestPSSSHA384, "kSecKeyAlgorithmRSASignatureDigestPSSSHA384"},
    {A::kRSASignatureDigestPSSSHA512, "kSecKeyAlgorithmRSASignatureDigestPSSSHA512"},
    {A::kRSASignatureMessagePSSSHA1, "kSecKeyAlgorithmRSASignatureMessagePSSSHA1"},
    {A::kRSASignatureMessagePSSSHA224, "kSecKeyAlgorithmRSASignatureMessagePSSSHA224"},
    {A::kRSASignatureMessagePSSSHA256, "kSecKeyAlgorithmRSASignatureMessagePSSSHA256"},
    {A::kRSASignatureMessagePSSSHA384, "kSecKeyAlgorithmRSASignatureMessagePSSSHA384"},
    {A::kRSASignatureMessagePSSSHA512, "kSecKeyAlgorithmRSASignatureMessagePSSSHA512"},
    {A::kECDSASignatureDigestX962SHA1, "kSecKeyAlgorithmECDSASignatureDigestX962SHA1"},
    {A::kECDSASignatureDigestX962SHA224, "kSecKeyAlgorithmECDSASignatureDigestX962SHA224"},
    {A::kECDSASignatureDigestX962SHA256, "kSecKeyAlgorithmECDSASignatureDigestX962SHA256"},
    {A::kECDSASignatureDigestX962SHA384, "kSecKeyAlgorithmECDSASignatureDigestX962SHA384"},
    {A::kECDSASignatureDigestX962SHA512, "kSecKeyAlgorithmECDSASignatureDigestX962SHA512"},
    {A::kECDSASignatureMessageX962SHA1, "kSecKeyAlgorithmECDSASignatureMessageX962SHA1"},
    {A::kECDSASignatureMessageX962SHA224, "kSecKeyAlgorithmECDSASignatureMessageX962SHA224"},
    {A::kECDSASignatureMessageX962SHA256, "kSecKeyAlgorithmECDSASignatureMessageX962SHA256"},
    {A::kECDSASignatureMessageX962SHA384, "kSecKeyAlgorithmECDSASignatureMessageX962SHA384"},
    {A::kECDSASignatureMessageX962SHA512, "kSecKeyAlgorithmECDSASignatureMessageX962SHA512"},
    {A::kRSAEncryptionRaw, "kSecKeyAlgorithmRSAEncryptionRaw"},
    {A::kRSAEncryptionPKCS1, "kSecKeyAlgorithmRSAEncryptionPKCS1"},
    {A::kRSAEncryptionOAEPSHA1, "kSecKeyAlgorithmRSAEncryptionOAEPSHA1"},
    {A::kRSAEncryptionOAEPSHA224, "kSecKeyAlgorithmRSAEncryptionOAEPSHA224"},
    {A::kRSAEncryptionOAEPSHA256, "kSecKeyAlgorithmRSAEncryptionOAEPSHA256"},
    {A::kRSAEncryptionOAEPSHA384, "kSecKeyAlgorithmRSAEncryptionOAEPSHA384"},
    {A::kRSAEncryptionOAEPSHA512, "kSecKeyAlgorithmRSAEncryptionOAEPSHA512"},
}};

// Compares each enumerator's number with its row index, which is what lets AlgorithmName index the
// table directly. kRSAEncryptionRaw, for example, follows 30 signature algorithms and so must be
// row 30. A new enumerator needs its row at the matching position and a larger array size; raising
// the size alone leaves a zeroed last row, whose number 0 fails the check.
constexpr bool RowsInOrder() {
  for (std::size_t i = 0; i < kAlgorithms.size(); ++i) {
    if (static_cast<std::size_t>(kAlgorithms[i].algorithm) != i) return false;
  }
  return true;
}
static_assert(RowsInOrder(), "kAlgorithms must list the enumerators in declaration order");

// Copies the enumerators into an array of their own, since a span of SystemAlgorithm needs them
// side by side, without the names between.
constexpr std::array<SystemAlgorithm, kAlgorithms.size()> AlgorithmList() {
  std::array<SystemAlgorithm, kAlgorithms.size()> out{};
  for (std::size_t i = 0; i < kAlgorithms.size(); ++i) out[i] = kAlgorithms[i].algorithm;
  return out;
}
// Has static storage, so the span from AllSystemAlgorithms stays valid for the whole run.
constexpr auto kAlgorithmList = AlgorithmList();

struct OperationRow {
  TokenOperation op;
  std::string_view name;
  std::string_view short_name;
};
// Row order does not matter here: both lookups compare fields and never index by the operation's
// number.
constexpr std::array<OperationRow, 5> kOperations{{
    {TokenOperation::kNone, "none", "none"},
    {TokenOperation::kReadData, "readData", "read"},
    {TokenOperation::kSignData, "signData", "sign"},
    {TokenOperation::kDecryptData, "decryptData", "decrypt"},
    {TokenOperation::kPerformKeyExchange, "performKeyExchange", "keyexchange"},
}};

}  // namespace

// Different ids can give the same text: the text "12" and the number 12 both give "12", and the
// single byte 0xAB gives "ab" like the text "ab". Use ObjectIdTypeName beside it where the kind
// matters, and do not use the result as a unique key.
std::string ObjectIdText(const ObjectId& id) {
  if (const auto* s = std::get_if<std::string>(&id)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&id)) return std::to_string(*n);
  return HexLower(std::get<Bytes>(id));
}

std::string_view ObjectIdTypeName(const ObjectId& id) {
  // The indexes follow the order of the alternatives in ObjectId; reordering that variant means
  // changing these cases too.
  switch (id.index()) {
    case 0:
      return "text";
    case 1:
      return "number";
    default:
      return "bytes";
  }
}

std::string_view OperationName(TokenOperation op) {
  for (const auto& row : kOperations) {
    if (row.op == op) return row.name;
  }
  return "unknown";
}

// Matching is exact and case-sensitive: "sign" and "signData" both give kSignData, "signdata"
// gives nullopt.
std::optional<TokenOperation> ParseOperation(std::string_view name) {
  for (const auto& row : kOperations) {
    if (name == row.name || name == row.short_name) return row.op;
  }
  return std::nullopt;
}

std::string ConstraintText(const Constraint& c) {
  if (const bool* b = std::get_if<bool>(&c)) return *b ? "true" : "false";
  // The quotes keep a token-defined text "true" apart from the boolean true. Quotes inside the
  // text are not escaped, so this is for display.
  return "\"" + std::get<std::string>(c) + "\"";
}

std::span<const SystemAlgorithm> AllSystemAlgorithms() { return kAlgorithmList; }

std::string_view AlgorithmName(SystemAlgorithm a) {
  // A negative value wraps to a huge unsigned number, so the single upper-bound test rejects bad
  // values on both sides.
  auto i = static_cast<std::size_t>(a);
  return i < kAlgorithms.size() ? kAlgorithms[i].name : std::string_view("unknown");
}

std::optional<SystemAlgorithm> ParseAlgorithm(std::string_view name) {
  for (const auto& row : kAlgorithms) {
    // "kSecKeyAlgorithmRSAEncryptionRaw" matches whole, and "RSAEncryptionRaw" matches the rest
    // after the prefix. Any other shortening, or different case, finds nothing.
    if (name == row.name || name == row.name.substr(kAlgorithmPrefix.size())) return row.algorithm;
  }
  return std::nullopt;
}

bool KeyAlgorithm::SupportsAlgorithm(SystemAlgorithm a) const {
  // With a digest target and its message form in used_, both answer true here, while IsAlgorithm
  // accepts only the digest.
  return a == target_ || std::find(used_.begin(), used_.end(), a) != used_.end();
}

// A raw RSA target converted from PKCS1 reads "kSecKeyAlgorithmRSAEncryptionRaw (used:
// kSecKeyAlgorithmRSAEncryptionPKCS1)".
std::string KeyAlgorithm::Description() const {
  std::string out(AlgorithmName(target_));
  if (used_.empty()) return out;
  out += " (used: ";
  for (std::size_t i = 0; i < used_.size(); ++i) {
    if (i > 0) out += ", ";
    out += AlgorithmName(used_[i]);
  }
  out += ")";
  return out;
}

// The domain keeps its default, the token domain, which Is and Text both test before giving the
// code a meaning.
TokenError TokenError::Of(TokenErrorCode code, std::string description) {
  TokenError e;
  e.code = static_cast<std::int64_t>(code);
  e.description = std::move(description);
  return e;
}

// Takes the plain number because TokenError can carry codes that are not in TokenErrorCode. The
// cases repeat that enum's values, so a new code must be added in both places; 0, the default
// code, gives "unknown".
std::string_view TokenErrorCodeName(std::int64_t code) {
  switch (code) {
    case -1:
      return "notImplemented";
    case -2:
      return "communicationError";
    case -3:
      return "corruptedData";
    case -4:
      return "canceledByUser";
    case -5:
      return "authenticationFailed";
    case -6:
      return "objectNotFound";
    case -7:
      return "tokenNotFound";
    case -8:
      return "badParameter";
    case -9:
      return "authenticationNeeded";
    default:
      return "unknown";
  }
}

std::string TokenError::Text() const {
  std::string out = "domain=" + domain + " code=" + std::to_string(code);
  // A code has a name only within its domain: -3 prints as "code=-3 (corruptedData)" in the token
  // domain, but as just "code=-3" in another, where the number may mean something else.
  if (domain == kTokenErrorDomain) out += " (" + std::string(TokenErrorCodeName(code)) + ")";
  if (!description.empty()) out += " description=" + description;
  return out;
}

}  // namespace zorv::platform::ctk
