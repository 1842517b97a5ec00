/*
 * Parses message text into JSON and reads typed fields from it, giving failures back as error
 * values. A type mismatch names the field, the type found and the type wanted, but not the value.
 * The field readers go through Present, so absent and null take the same path, and they check the
 * type before calling get, which would throw on a mismatch.
 */
#include "assistant/wire.h"

#include <fmt/format.h>

#include "common/time_text.h"

namespace zorv::assistant::wire {
namespace {

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    // Null lands here, together with the library's binary and discarded types.
    default: return "value";
  }
}

Error TypeError(const Json& v, std::string_view name, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(v), name, want));
}

const Json* Present(const Json& record, std::string_view name) {
  const Json* m = json::Member(record, name);
  return m != nullptr && !m->is_null() ? m : nullptr;
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    // what() is left out because the library quotes input in it. This handler must stay first,
    // since parse_error derives from the exception type caught below.
    return Error(fmt::format("invalid JSON at byte {}", e.byte));
  } catch (const Json::exception&) {
    return Error("invalid JSON");
  }
}

std::string Unwrap(std::string_view body) {
  auto parsed = Parse(body);
  // Removes one layer of quoting: "\"{}\"" becomes "{}". Text that does not parse comes back
  // unchanged, so its error shows up when it is parsed as a record.
  if (parsed.ok() && parsed->is_string()) return parsed->get<std::string>();
  return std::string(body);
}

Status ReadString(const Json& record, std::string_view name, std::string* out) {
  const Json* m = Present(record, name);
  if (m == nullptr) return Ok();
  if (!m->is_string()) return TypeError(*m, name, "string");
  *out = m->get<std::string>();
  return Ok();
}

Status ReadBool(const Json& record, std::string_view name, bool* out) {
  const Json* m = Present(record, name);
  if (m == nullptr) return Ok();
  if (!m->is_boolean()) return TypeError(*m, name, "bool");
  *out = m->get<bool>();
  return Ok();
}

Result<const Json*> ReadObject(const Json& record, std::string_view name) {
  const Json* m = Present(record, name);
  // The Result is ok here yet holds a null pointer, so callers must test both.
  if (m == nullptr) return static_cast<const Json*>(nullptr);
  if (!m->is_object()) return TypeError(*m, name, "object");
  return m;
}

Status CheckTime(const Json& record, std::string_view name) {
  const Json* m = Present(record, name);
  if (m == nullptr) return Ok();
  if (!m->is_string()) return TypeError(*m, name, "time");
  // The parsed time is dropped; just its validity counts.
  auto t = ParseRFC3339(m->get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  return Ok();
}

Status CheckRecord(const Json& value) {
  if (value.is_object() || value.is_null()) return Ok();
  return Error(fmt::format("json: cannot unmarshal {} into an object", TypeName(value)));
}

}  // namespace zorv::assistant::wire
