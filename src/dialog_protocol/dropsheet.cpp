/*
 * Turns the account list and the account-removal choice into JSON text and back. Each parser hands
 * a checked object to a Reader, reads all its members, and asks Done once at the end whether one
 * had the wrong type.
 */
#include "dialog_protocol/dropsheet.h"

#include "common/json.h"
#include "dialog_protocol/reader.h"

namespace zorv::dialog_protocol {

std::string WriteIdentities(const std::vector<Identity>& identities) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& id : identities) {
    json::OrderedJson e = json::OrderedJson::object();
    e["env_key"] = id.EnvKey;
    e["user_name"] = id.UserName;
    e["display_name"] = id.DisplayName;
    list.push_back(std::move(e));
  }
  return json::Dump(list);
}

Result<std::vector<Identity>> ParseIdentities(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  // A bare null is refused, while an empty array is a valid empty list.
  if (!doc->is_array()) return Error("the identities are not a JSON array");
  std::vector<Identity> out;
  for (const auto& e : *doc) {
    if (!e.is_object()) return Error("an identity is not a JSON object");
    Identity id;
    Reader rd(e);
    rd.Text("env_key", &id.EnvKey);
    rd.Text("user_name", &id.UserName);
    rd.Text("display_name", &id.DisplayName);
    // One bad account fails the whole list, so a caller never gets a partial one.
    if (auto st = rd.Done(); !st.ok()) return st.error();
    out.push_back(std::move(id));
  }
  return out;
}

Result<Selection> ParseSelection(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc.ok()) return doc.error();
  Selection s;
  Reader rd(*doc);
  rd.Text("env_key", &s.EnvKey);
  rd.Text("user_name", &s.UserName);
  rd.Bool("cancelled", &s.Cancelled);
  rd.Text("error", &s.Error);
  if (auto st = rd.Done(); !st.ok()) return st.error();
  return s;
}

std::string WriteSelection(const Selection& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["env_key"] = s.EnvKey;
  j["user_name"] = s.UserName;
  // Both optional members are left out at their default, the same value ParseSelection starts from
  // when a member is absent.
  if (s.Cancelled) j["cancelled"] = true;
  if (!s.Error.empty()) j["error"] = s.Error;
  return json::Dump(j);
}

}  // namespace zorv::dialog_protocol
