/*
 * Maps attribute types to a name, a value class and an internal flag, and renders an attribute as
 * one line of text. The constant rows are copied once into a map keyed by the numeric type, and
 * the lookups go through that map: the text rendering asks for the name, which asks for the row.
 * The map is complete before its reference is handed out and nothing here changes it afterwards,
 * so lookups take no lock. A type without a row gives a null pointer or an empty name, not an
 * error.
 */
#include "zorvkey/types/attribute.h"

#include <fmt/format.h>

namespace zorv::types {
namespace {

using VC = ValueClass;

// Each row holds the name, the numeric type, the value class and the internal flag, grouped by
// class. The names are string literals, so the views into them stay valid for the whole process.
// Only HANDLE_ID and OBJECT_ID are marked internal. The kNone rows are still known types: a lookup
// finds them and reports no class, whereas an unlisted type finds no row.
constexpr AttributeType kRows[] = {
    // unsigned
    {"CKA_CLASS", CKA_CLASS, VC::kUnsigned, false},
    {"CKA_CERTIFICATE_TYPE", CKA_CERTIFICATE_TYPE, VC::kUnsigned, false},
    {"CKA_JAVA_MIDP_SECURITY_DOMAIN", CKA_JAVA_MIDP_SECURITY_DOMAIN, VC::kUnsigned, false},
    {"CKA_KEY_TYPE", CKA_KEY_TYPE, VC::kUnsigned, false},
    {"CKA_CERTIFICATE_CATEGORY", CKA_CERTIFICATE_CATEGORY, VC::kUnsigned, false},
    {"CKA_MECHANISM_TYPE", CKA_MECHANISM_TYPE, VC::kUnsigned, false},
    {"CKA_MODULUS_BITS", CKA_MODULUS_BITS, VC::kUnsigned, false},
    {"CKA_VALUE_LEN", CKA_VALUE_LEN, VC::kUnsigned, false},
    {"CKA_VENDOR_DEFINED", CKA_VENDOR_DEFINED, VC::kUnsigned, false},
    {"HANDLE_ID", HANDLE_ID, VC::kUnsigned, true},
    // bool
    {"CKA_TOKEN", CKA_TOKEN, VC::kBool, false},
    {"CKA_PRIVATE", CKA_PRIVATE, VC::kBool, false},
    {"CKA_TRUSTED", CKA_TRUSTED, VC::kBool, false},
    {"CKA_CHECK_VALUE", CKA_CHECK_VALUE, VC::kBool, false},
    {"CKA_SENSITIVE", CKA_SENSITIVE, VC::kBool, false},
    {"CKA_ENCRYPT", CKA_ENCRYPT, VC::kBool, false},
    {"CKA_DECRYPT", CKA_DECRYPT, VC::kBool, false},
    {"CKA_WRAP", CKA_WRAP, VC::kBool, false},
    {"CKA_UNWRAP", CKA_UNWRAP, VC::kBool, false},
    {"CKA_SIGN", CKA_SIGN, VC::kBool, false},
    {"CKA_SIGN_RECOVER", CKA_SIGN_RECOVER, VC::kBool, false},
    {"CKA_VERIFY", CKA_VERIFY, VC::kBool, false},
    {"CKA_VERIFY_RECOVER", CKA_VERIFY_RECOVER, VC::kBool, false},
    {"CKA_DERIVE", CKA_DERIVE, VC::kBool, false},
    {"CKA_EXTRACTABLE", CKA_EXTRACTABLE, VC::kBool, false},
    {"CKA_LOCAL", CKA_LOCAL, VC::kBool, false},
    {"CKA_NEVER_EXTRACTABLE", CKA_NEVER_EXTRACTABLE, VC::kBool, false},
    {"CKA_WRAP_WITH_TRUSTED", CKA_WRAP_WITH_TRUSTED, VC::kBool, false},
    {"CKA_ALWAYS_SENSITIVE", CKA_ALWAYS_SENSITIVE, VC::kBool, false},
    {"CKA_ALWAYS_AUTHENTICATE", CKA_ALWAYS_AUTHENTICATE, VC::kBool, false},
    {"CKA_MODIFIABLE", CKA_MODIFIABLE, VC::kBool, false},
    {"CKA_SECONDARY_AUTH", CKA_SECONDARY_AUTH, VC::kBool, false},
    {"CKA_HAS_RESET", CKA_HAS_RESET, VC::kBool, false},
    // text
    {"CKA_LABEL", CKA_LABEL, VC::kText, false},
    {"CKA_ID", CKA_ID, VC::kText, false},
    {"OBJECT_ID", OBJECT_ID, VC::kText, true},
    {"CKA_CERT_STATUS", CKA_CERT_STATUS, VC::kText, false},
    {"CKA_CERT_TYPE", CKA_CERT_TYPE, VC::kText, false},
    {"CKA_CERT_USER_NAME", CKA_CERT_USER_NAME, VC::kText, false},
    // byte string
    {"CKA_APPLICATION", CKA_APPLICATION, VC::kBytes, false},
    {"CKA_VALUE", CKA_VALUE, VC::kBytes, false},
    {"CKA_OBJECT_ID", CKA_OBJECT_ID, VC::kBytes, false},
    {"CKA_ISSUER", CKA_ISSUER, VC::kBytes, false},
    {"CKA_SERIAL_NUMBER", CKA_SERIAL_NUMBER, VC::kBytes, false},
    {"CKA_URL", CKA_URL, VC::kBytes, false},
    {"CKA_HASH_OF_SUBJECT_PUBLIC_KEY", CKA_HASH_OF_SUBJECT_PUBLIC_KEY, VC::kBytes, false},
    {"CKA_HASH_OF_ISSUER_PUBLIC_KEY", CKA_HASH_OF_ISSUER_PUBLIC_KEY, VC::kBytes, false},
    {"CKA_AC_ISSUER", CKA_AC_ISSUER, VC::kBytes, false},
    {"CKA_SUBJECT", CKA_SUBJECT, VC::kBytes, false},
    {"CKA_MODULUS", CKA_MODULUS, VC::kBytes, false},
    {"CKA_PUBLIC_EXPONENT", CKA_PUBLIC_EXPONENT, VC::kBytes, false},
    {"CKA_PRIVATE_EXPONENT", CKA_PRIVATE_EXPONENT, VC::kBytes, false},
    {"CKA_PRIME_1", CKA_PRIME_1, VC::kBytes, false},
    {"CKA_PRIME_2", CKA_PRIME_2, VC::kBytes, false},
    {"CKA_EXPONENT_1", CKA_EXPONENT_1, VC::kBytes, false},
    {"CKA_EXPONENT_2", CKA_EXPONENT_2, VC::kBytes, false},
    {"CKA_COEFFICIENT", CKA_COEFFICIENT, VC::kBytes, false},
    {"CKA_PRIME", CKA_PRIME, VC::kBytes, false},
    {"CKA_SUBPRIME", CKA_SUBPRIME, VC::kBytes, false},
    {"CKA_BASE", CKA_BASE, VC::kBytes, false},
    {"CKA_PRIME_BITS", CKA_PRIME_BITS, VC::kBytes, false},
    {"CKA_SUB_PRIME_BITS", CKA_SUB_PRIME_BITS, VC::kBytes, false},
    {"CKA_VALUE_BITS", CKA_VALUE_BITS, VC::kBytes, false},
    {"CKA_ECDSA_PARAMS", CKA_ECDSA_PARAMS, VC::kBytes, false},
    {"CKA_EC_POINT", CKA_EC_POINT, VC::kBytes, false},
    {"CKA_PIXEL_X", CKA_PIXEL_X, VC::kBytes, false},
    {"CKA_PIXEL_Y", CKA_PIXEL_Y, VC::kBytes, false},
    // date
    {"CKA_START_DATE", CKA_START_DATE, VC::kDate, false},
    {"CKA_END_DATE", CKA_END_DATE, VC::kDate, false},
    // no class
    {"CKA_OWNER", CKA_OWNER, VC::kNone, false},
    {"CKA_ATTR_TYPES", CKA_ATTR_TYPES, VC::kNone, false},
    {"CKA_WRAP_TEMPLATE", CKA_WRAP_TEMPLATE, VC::kNone, false},
    {"CKA_UNWRAP_TEMPLATE", CKA_UNWRAP_TEMPLATE, VC::kNone, false},
    {"CKA_KEY_GEN_MECHANISM", CKA_KEY_GEN_MECHANISM, VC::kNone, false},
    {"CKA_ALLOWED_MECHANISMS", CKA_ALLOWED_MECHANISMS, VC::kNone, false},
    {"CKA_AUTH_PIN_FLAGS", CKA_AUTH_PIN_FLAGS, VC::kNone, false},
    {"CKA_HW_FEATURE_TYPE", CKA_HW_FEATURE_TYPE, VC::kNone, false},
    {"CKA_RESET_ON_INIT", CKA_RESET_ON_INIT, VC::kNone, false},
    {"CKA_RESOLUTION", CKA_RESOLUTION, VC::kNone, false},
    {"CKA_CHAR_ROWS", CKA_CHAR_ROWS, VC::kNone, false},
    {"CKA_CHAR_COLUMNS", CKA_CHAR_COLUMNS, VC::kNone, false},
    {"CKA_COLOR", CKA_COLOR, VC::kNone, false},
    {"CKA_BITS_PER_PIXEL", CKA_BITS_PER_PIXEL, VC::kNone, false},
    {"CKA_CHAR_SETS", CKA_CHAR_SETS, VC::kNone, false},
    {"CKA_ENCODING_METHODS", CKA_ENCODING_METHODS, VC::kNone, false},
    {"CKA_MIME_TYPES", CKA_MIME_TYPES, VC::kNone, false},
};

// The map is allocated on the first call and never freed, so references and row pointers taken
// from it hold until the process ends, even during static destruction. Initialisation of the local
// static is thread-safe, and since kRows is constexpr the function also works when another static
// initialiser calls it first.
const std::map<CK_ATTRIBUTE_TYPE, AttributeType>& Table() {
  static const auto* table = [] {
    auto* m = new std::map<CK_ATTRIBUTE_TYPE, AttributeType>;
    // emplace leaves an existing key alone, so if two constants had the same numeric value, the
    // row listed first would win and the later one would be dropped without notice.
    for (const auto& row : kRows) m->emplace(row.P11Attribute, row);
    return m;
  }();
  return *table;
}

// Built while the library loads, before any entry point can run.
[[maybe_unused]] const auto& g_table_at_load = Table();

// Despite the name, only integers, text and bytes come out in hexadecimal: 255 gives "ff", a
// signed -255 gives "-ff", a double prints as 1.5 and a bool as a word. A missing value gives the
// empty text. The visitor has one overload per alternative of AttrValue; a new alternative needs
// its own, or it fails to compile or is converted to one of these.
std::string ValueHex(const AttrValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::uint64_t x) const { return fmt::format("{:x}", x); }
    std::string operator()(std::int64_t x) const { return fmt::format("{:x}", x); }
    std::string operator()(double x) const { return fmt::format("{}", x); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(const std::string& s) const {
      // Text takes the same path as a blob, so "AB" prints as 4142 whether the store returned it
      // as a string or as bytes.
      return HexLower({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    std::string operator()(const Bytes& b) const { return HexLower(b); }
    std::string operator()(const DateTime& d) const {
      // Prints the clock's tick count since its epoch, in the clock's own unit. The UTC offset is
      // left out, so one instant written in two offsets prints the same.
      return fmt::format("{}", d.time.time_since_epoch().count());
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

const std::map<CK_ATTRIBUTE_TYPE, AttributeType>& AttributeTypes() { return Table(); }

// Matches the exact number, so a vendor-specific type is found only if it has a row of its own.
// The pointer refers into the shared map and must not be freed.
const AttributeType* FindAttributeType(CK_ATTRIBUTE_TYPE type) {
  const auto& t = Table();
  auto it = t.find(type);
  return it == t.end() ? nullptr : &it->second;
}

std::string_view AttributeName(CK_ATTRIBUTE_TYPE type) {
  const AttributeType* row = FindAttributeType(type);
  return row ? row->Name : std::string_view{};
}

// The type is printed in decimal: a CKA_LABEL (type 3) holding "AB" gives "Attribute: 3
// (CKA_LABEL), value 4142". An unknown type leaves the parentheses empty, and the Valid flag does
// not influence the text.
std::string AttributeText(const Attribute& a) {
  return fmt::format("Attribute: {} ({}), value {}", a.Type, AttributeName(a.Type), ValueHex(a.V));
}

}  // namespace zorv::types
