#include "common/json.h"

namespace zorv::json {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const Json* Member(const Json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto exact = v.find(name);
  if (exact != v.end()) return &*exact;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

bool GetString(const Json& v, std::string_view name, std::string* out, bool* type_error) {
  const Json* m = Member(v, name);
  if (m == nullptr || m->is_null()) return false;
  if (!m->is_string()) {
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

std::string Dump(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

}  // namespace zorv::json
