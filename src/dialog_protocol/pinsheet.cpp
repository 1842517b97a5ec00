/*
 * Reads and writes the PIN dialog's answer as one flat JSON object, with type errors collected by
 * a Reader and checked once at the end.
 */
#include "dialog_protocol/pinsheet.h"

#include "common/json.h"
#include "dialog_protocol/reader.h"

namespace zorv::dialog_protocol {

Result<AuthResult> ParseAuthResult(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc.ok()) return doc.error();
  AuthResult r;
  Reader rd(*doc);
  rd.Text("pin", &r.pin);
  rd.Int("numSignatures", &r.num_signatures);
  rd.Text("error", &r.error);
  if (auto st = rd.Done(); !st.ok()) return st.error();
  return r;
}

std::string WriteAuthResult(const AuthResult& r) {
  json::OrderedJson j = json::OrderedJson::object();
  j["pin"] = r.pin;
  j["numSignatures"] = r.num_signatures;
  // An absent error reads back as the empty default.
  if (!r.error.empty()) j["error"] = r.error;
  return json::Dump(j);
}

}  // namespace zorv::dialog_protocol
