/*
 * Checks at compile time that the package's attribute and token records match the layout of the
 * p11-kit structures, and translates raw PKCS#11 codes to enum cases and cases to text. Two
 * constant tables drive the translation in both directions, so a return value or attribute type
 * missing from its table has neither a conversion nor a text. Object classes use a range check
 * instead. The token label is also turned into a clean string here.
 */
#include "ferrule/pkcs11_types.h"

#include <cstddef>
#include <cstring>

// The standard's own names (CK_ATTRIBUTE, CK_TOKEN_INFO) are ours in this
// package; the header's GNU form keeps its types apart and defines no macros.
#define CRYPTOKI_GNU 1
#include <p11-kit/pkcs11.h>

#include "ferrule/utf8.h"

namespace zorv::ferrule {

// Handed to modules in place of the standard's structures.
static_assert(sizeof(CK_ATTRIBUTE) == sizeof(ck_attribute));
// Equal sizes would not reveal two swapped 8-byte fields, so the offsets are compared as well.
static_assert(offsetof(CK_ATTRIBUTE, pValue) == offsetof(ck_attribute, value));
static_assert(offsetof(CK_ATTRIBUTE, ulValueLen) == offsetof(ck_attribute, value_len));
static_assert(sizeof(CK_TOKEN_INFO) == sizeof(ck_token_info));
static_assert(offsetof(CK_TOKEN_INFO, flags) == offsetof(ck_token_info, flags));
static_assert(offsetof(CK_TOKEN_INFO, ulFreePrivateMemory) == offsetof(ck_token_info, free_private_memory));
static_assert(offsetof(CK_TOKEN_INFO, hardwareVersion) == offsetof(ck_token_info, hardware_version));
static_assert(offsetof(CK_TOKEN_INFO, firmwareVersion) == offsetof(ck_token_info, firmware_version));
static_assert(offsetof(CK_TOKEN_INFO, utcTime) == offsetof(ck_token_info, utc_time));
// The last field starts at 188 and takes 16 bytes, giving 204; sizeof would give 208 because of
// the tail padding.
static_assert(offsetof(CK_TOKEN_INFO, utcTime) + sizeof(CK_TOKEN_INFO::utcTime) == kTokenInfoFieldBytes);

namespace {

struct CkrRow {
  CKR rv;
  std::string_view text;
};

// A new CKR case needs a row here, or makeCKR rejects its code and description returns an empty
// text.
constexpr CkrRow kCkr[] = {
    {CKR::ok, "CKR_OK: Success"},
    {CKR::hostMemory, "CKR_HOST_MEMORY: Host memory error"},
    {CKR::slotIdInvalid, "CKR_SLOT_ID_INVALID: Invalid slot ID"},
    {CKR::generalError, "CKR_GENERAL_ERROR: General error"},
    {CKR::functionFailed, "CKR_FUNCTION_FAILED: Function failed"},
    {CKR::argumentsBad, "CKR_ARGUMENTS_BAD: Invalid arguments"},
    {CKR::attributeReadOnly, "CKR_ATTRIBUTE_READ_ONLY: Attribute is read-only"},
    {CKR::attributeTypeInvalid, "CKR_ATTRIBUTE_TYPE_INVALID: Invalid attribute type"},
    {CKR::deviceError, "CKR_DEVICE_ERROR: Device error"},
    {CKR::deviceMemory, "CKR_DEVICE_MEMORY: Device memory error"},
    {CKR::deviceRemoved, "CKR_DEVICE_REMOVED: Device removed"},
    {CKR::sessionClosed, "CKR_SESSION_CLOSED: Session closed"},
    {CKR::sessionCount, "CKR_SESSION_COUNT: Session count error"},
    {CKR::sessionHandleInvalid, "CKR_SESSION_HANDLE_INVALID: Invalid session handle"},
    {CKR::sessionReadOnly, "CKR_SESSION_READ_ONLY: Session is read-only"},
    {CKR::userNotLoggedIn, "CKR_USER_NOT_LOGGED_IN: User not logged in"},
    {CKR::userPinNotInitialized, "CKR_USER_PIN_NOT_INITIALIZED: User PIN not initialized"},
    {CKR::userTypeInvalid, "CKR_USER_TYPE_INVALID: Invalid user type"},
    {CKR::pinIncorrect, "CKR_PIN_INCORRECT: Incorrect PIN"},
    {CKR::pinLocked, "CKR_PIN_LOCKED: PIN locked"},
    {CKR::pinExpired, "CKR_PIN_EXPIRED: PIN expired"},
    {CKR::bufferTooSmall, "CKR_BUFFER_TOO_SMALL: Buffer too small"},
};

struct CkaRow {
  CKA attribute;
  std::string_view name;
};

// The names repeat the enumerator spellings by hand, so renaming a case in CKA means editing its
// row too.
constexpr CkaRow kCka[] = {
    {CKA::objectClass, "objectClass"},
    {CKA::token, "token"},
    {CKA::isPrivate, "isPrivate"},
    {CKA::label, "label"},
    {CKA::value, "value"},
    {CKA::certificateType, "certificateType"},
    {CKA::issuer, "issuer"},
    {CKA::serialNumber, "serialNumber"},
    {CKA::subject, "subject"},
    {CKA::id, "id"},
    {CKA::keyType, "keyType"},
    {CKA::modulus, "modulus"},
    {CKA::publicExponent, "publicExponent"},
    {CKA::privateExponent, "privateExponent"},
    {CKA::trusted, "trusted"},
    {CKA::startDate, "startDate"},
    {CKA::endDate, "endDate"},
};

}  // namespace

// The comparison is made in 64 bits, before any narrowing: 0x100000005 yields nothing, whereas a
// cast to the 32-bit enum would turn it into generalError (0x5).
std::optional<CKR> makeCKR(std::uint64_t raw) {
  for (const auto& row : kCkr) {
    if (rawValue(row.rv) == raw) return row.rv;
  }
  return std::nullopt;
}

// Works without a table because the cases run from 0 to 4 without gaps: 3 gives privateKey, 5
// gives nothing. A new case must move the bound.
std::optional<CKO> makeCKO(std::uint64_t raw) {
  if (raw > 4) return std::nullopt;
  return static_cast<CKO>(raw);
}

std::optional<CKA> makeCKA(std::uint64_t raw) {
  for (const auto& row : kCka) {
    if (rawValue(row.attribute) == raw) return row.attribute;
  }
  return std::nullopt;
}

// The view points at a string literal, so callers may keep it for the life of the program.
std::string_view description(CKR rv) {
  for (const auto& row : kCkr) {
    if (row.rv == rv) return row.text;
  }
  return "";
}

std::string_view caseName(CKA attribute) {
  for (const auto& row : kCka) {
    if (row.attribute == attribute) return row.name;
  }
  return "";
}

// The length is bounded by the array, since a label that fills all 32 bytes has no terminating
// zero.
std::string CK_TOKEN_INFO::labelString() const {
  std::size_t n = 0;
  while (n < sizeof label && label[n] != 0) ++n;
  std::string text(reinterpret_cast<const char*>(label), n);
  // Validation covers the text before trimming, so one malformed byte discards the entire label.
  if (!isValidUtf8(text)) return "";
  std::string_view v = text;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Copies the trimmed part, because the view refers to the local text, which ends with this call.
  // A label of blanks alone gives "".
  return std::string(v);
}

}  // namespace zorv::ferrule
