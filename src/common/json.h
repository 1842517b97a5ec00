// Reading JSON the way the module's peers expect: member names match
// without regard to case, unknown members are ignored and absent members
// leave the zero value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zorv::json {

using Json = nlohmann::json;
// Keeps members in the order written, for records whose member order is
// part of the wire format.
using OrderedJson = nlohmann::ordered_json;

// The member of an object with exactly this name, else the first whose name
// matches without regard to ASCII case; nullptr when absent or when v is
// not an object.
const Json* Member(const Json& v, std::string_view name);

// Typed readers: true when the member exists with a value of the right type
// and *out was set. A member of another type is a decoding error: those
// readers answer false and set *type_error.
bool GetString(const Json& v, std::string_view name, std::string* out, bool* type_error = nullptr);
bool GetInt(const Json& v, std::string_view name, std::int64_t* out, bool* type_error = nullptr);
bool GetBool(const Json& v, std::string_view name, bool* out, bool* type_error = nullptr);

// Parses one JSON document. The error text names the position and the
// problem but never repeats the input, which may hold secrets.
Result<Json> Parse(std::string_view text);

// Serialises without escaping "<", ">" and "&" (nlohmann never does) and
// keeps UTF-8 as it is.
std::string Dump(const OrderedJson& v);

}  // namespace zorv::json
