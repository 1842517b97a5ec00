// Attributes: the typed record every object and template is made of, and
// the table of attribute types the module knows.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/encoding.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::types {

// A point in time together with the UTC offset it was written in.
struct DateTime {
  std::chrono::system_clock::time_point time;
  int offset_minutes = 0;
  bool operator==(const DateTime&) const = default;
};

// Unknown or missing values are monostate. The store hands back what SQLite
// holds: signed integers, doubles, text, blobs.
using AttrValue =
    std::variant<std::monostate, std::uint64_t, std::int64_t, double, bool, std::string, Bytes, DateTime>;

struct Attribute {
  CK_ATTRIBUTE_TYPE Type = 0;
  AttrValue V;
  bool Valid = false;
};

// The class of value an attribute type carries.
enum class ValueClass { kNone, kUnsigned, kBool, kText, kBytes, kDate };

struct AttributeType {
  std::string_view Name;
  CK_ATTRIBUTE_TYPE P11Attribute;
  ValueClass DataType;
  bool Internal;
};

// The attribute table: type to row. Built at load, never changed.
const std::map<CK_ATTRIBUTE_TYPE, AttributeType>& AttributeTypes();
// The row for a type, or nullptr.
const AttributeType* FindAttributeType(CK_ATTRIBUTE_TYPE type);
// The table's name for a type, or the empty text.
std::string_view AttributeName(CK_ATTRIBUTE_TYPE type);

// "Attribute: %d (%s), value %x"
std::string AttributeText(const Attribute& a);

}  // namespace zorv::types
