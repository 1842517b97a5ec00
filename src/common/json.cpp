/*
 * Finds members of parsed JSON, converts them to C++ types, and turns nlohmann's parse exceptions
 * into an Error. The typed readers share one path: Member finds the value, null counts as absent,
 * and a wrong type raises the flag. A reader that answers false leaves *out alone, so a default
 * set by the caller survives.
 */
#include "common/json.h"

#include "common/text.h"

namespace zorv::json {

const Json* Member(const Json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto exact = v.find(name);
  if (exact != v.end()) return &*exact;
  // Json keeps its keys sorted by byte, so the first match need not come first in the text: for
  // "id", a member "ID" wins over "Id".
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (EqualFoldAscii(it.key(), name)) return &*it;
  }
  return nullptr;
}

bool GetString(const Json& v, std::string_view name, std::string* out, bool* type_error) {
  const Json* m = Member(v, name);
  if (m == nullptr || m->is_null()) return false;
  if (!m->is_string()) {
    // Set here but never cleared, so one flag can gather errors over several reads.
    if (type_error) *type_error = true;
    return false;
  }
  *out = m->get<std::string>();
  return true;
}

bool GetInt(const Json& v, std::string_view name, std::int64_t* out, bool* type_error) {
  const Json* m = Member(v, name);
  if (m == nullptr || m->is_null()) return false;
  // Unsigned values beyond the signed range do not fit: a decoding error,
  // never a silently negative number.
  bool too_big = m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
  // is_number_integer holds for signed and unsigned values but not for floats: 1.0 is a type
  // error, and 9223372036854775808 is too big by one.
  if (!m->is_number_integer() || too_big) {
    if (type_error) *type_error = true;
    return false;
  }
  *out = m->get<std::int64_t>();
  return true;
}

bool GetBool(const Json& v, std::string_view name, bool* out, bool* type_error) {
  const Json* m = Member(v, name);
  if (m == nullptr || m->is_null()) return false;
  if (!m->is_boolean()) {
    if (type_error) *type_error = true;
    return false;
  }
  *out = m->get<bool>();
  return true;
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // nlohmann's text reads "[json.exception.x.nnn] <what>; last read: '<input>'...":
    // keep the description, drop the id and the echoed input.
    std::string what = e.what();
    if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    if (auto echo = what.find("; last read:"); echo != std::string::npos) what.resize(echo);
    return Error("invalid JSON: " + what);
  }
}

// Indent -1 gives a single line; invalid UTF-8 becomes U+FFFD, where the default handler would
// throw.
std::string Dump(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

}  // namespace zorv::json
