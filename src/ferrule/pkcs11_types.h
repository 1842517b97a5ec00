// The package's own PKCS#11 vocabulary: return values, object classes and
// attribute types, the session flags, and the two records handed to a
// module as they are (laid out as the standard's structures).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::ferrule {

enum class CKR : std::uint32_t {
  ok = 0x0,
  hostMemory = 0x2,
  slotIdInvalid = 0x3,
  generalError = 0x5,
  functionFailed = 0x6,
  argumentsBad = 0x7,
  attributeReadOnly = 0x10,
  attributeTypeInvalid = 0x12,
  deviceError = 0x30,
  deviceMemory = 0x31,
  deviceRemoved = 0x32,
  sessionClosed = 0xB0,
  sessionCount = 0xB1,
  sessionHandleInvalid = 0xB3,
  sessionReadOnly = 0xB5,
  userNotLoggedIn = 0x101,
  userPinNotInitialized = 0x102,
  userTypeInvalid = 0x103,
  pinIncorrect = 0xA0,
  pinLocked = 0xA4,
  pinExpired = 0xA3,
  bufferTooSmall = 0x150,
};

enum class CKO : std::uint32_t { data = 0, certificate = 1, publicKey = 2, privateKey = 3, secretKey = 4 };

enum class CKA : std::uint32_t {
  objectClass = 0x0,
  token = 0x1,
  isPrivate = 0x2,
  label = 0x3,
  value = 0x11,
  certificateType = 0x80,
  issuer = 0x81,
  serialNumber = 0x82,
  subject = 0x101,
  id = 0x102,
  keyType = 0x100,
  modulus = 0x120,
  publicExponent = 0x122,
  privateExponent = 0x123,
  trusted = 0x86,
  startDate = 0x110,
  endDate = 0x111,
};

template <class E>
constexpr std::uint32_t rawValue(E e) {
  return static_cast<std::uint32_t>(e);
}

// The case with that code, or nothing.
std::optional<CKR> makeCKR(std::uint64_t raw);
std::optional<CKO> makeCKO(std::uint64_t raw);
std::optional<CKA> makeCKA(std::uint64_t raw);

// "CKR_OK: Success" and so on.
std::string_view description(CKR rv);
// The case's name ("id", "objectClass").
std::string_view caseName(CKA attribute);

namespace CKF {
inline constexpr std::uint64_t serialSession = 4;
inline constexpr std::uint64_t rwSession = 2;
}  // namespace CKF

// One template entry, as the standard's CK_ATTRIBUTE with an 8-byte
// CK_ULONG (24 bytes), so that an array of them goes to the module as is.
struct CK_ATTRIBUTE {
  std::uint64_t type = 0;
  void* pValue = nullptr;  // owned by whoever builds the template
  std::uint64_t ulValueLen = 0;

  CK_ATTRIBUTE() = default;
  // The size-query form: no buffer, length 0.
  explicit CK_ATTRIBUTE(CKA attribute) : type(rawValue(attribute)) {}
  CK_ATTRIBUTE(CKA attribute, void* value, std::uint64_t length)
      : type(rawValue(attribute)), pValue(value), ulValueLen(length) {}
};
static_assert(sizeof(CK_ATTRIBUTE) == 24);

// The standard's CK_TOKEN_INFO with an 8-byte CK_ULONG: 204 bytes of
// fields, no padding between them. A new one is all zero.
struct CK_TOKEN_INFO {
  std::int8_t label[32] = {};
  std::int8_t manufacturerID[32] = {};
  std::int8_t model[16] = {};
  std::int8_t serialNumber[16] = {};
  std::uint64_t flags = 0;
  std::uint64_t ulMaxSessionCount = 0;
  std::uint64_t ulSessionCount = 0;
  std::uint64_t ulMaxRwSessionCount = 0;
  std::uint64_t ulRwSessionCount = 0;
  std::uint64_t ulMaxPinLen = 0;
  std::uint64_t ulMinPinLen = 0;
  std::uint64_t ulTotalPublicMemory = 0;
  std::uint64_t ulFreePublicMemory = 0;
  std::uint64_t ulTotalPrivateMemory = 0;
  std::uint64_t ulFreePrivateMemory = 0;
  std::uint8_t hardwareVersion[2] = {};
  std::uint8_t firmwareVersion[2] = {};
  std::int8_t utcTime[16] = {};

  // The label up to its first zero byte, decoded as UTF-8, blanks and tabs
  // removed at both ends; "" when it is not UTF-8.
  std::string labelString() const;
};
// The fields end at 204; the structure's size rounds up to its 8-byte
// alignment, as the C structure's does, so a module may fill all of it.
inline constexpr std::size_t kTokenInfoFieldBytes = 204;

}  // namespace zorv::ferrule
