/*
 * Turns request records into JSON objects for the platform and fills response records from the
 * JSON it returns. Each encoder adds members in a fixed order and leaves out optional ones that
 * are empty. Each decoder of a record makes its own Reader, asks Top whether there is an object to
 * read, then pulls members one by one. A wrong type does not stop the reading: the Reader
 * remembers the first problem, and Done hands it back as the status once the rest is filled.
 */
#include "zorvkey/remote/wire.h"

#include <fmt/format.h>

#include <optional>

#include "log/log.h"

namespace zorv::remote {
namespace {

using json::Json;
using json::OrderedJson;

// Serves error texts only. Integers and fractions both read as "number", and whatever passes none
// of the tests is called "null".
std::string_view TypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Fills members and keeps the first type mismatch.
class Reader {
 public:
  // The getter reports a wrong type through the flag instead of failing, so the caller can go on
  // to the next member while the Reader keeps the error.
  void Str(const Json& v, std::string_view name, std::string* out) {
    bool type_error = false;
    json::GetString(v, name, out, &type_error);
    if (type_error) Mismatch(v, name, "string");
  }
  void Int(const Json& v, std::string_view name, std::int64_t* out) {
    bool type_error = false;
    json::GetInt(v, name, out, &type_error);
    if (type_error) Mismatch(v, name, "integer");
  }
  // An absent or null member, or one that is not an array, leaves the list as the caller had it;
  // only a real array replaces it.
  void StrList(const Json& v, std::string_view name, std::vector<std::string>* out) {
    const Json* m = json::Member(v, name);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_array()) {
      Mismatch(v, name, "list of strings");
      return;
    }
    // Cleared only once the member is known to be an array, so old entries are neither lost on a
    // mismatch nor mixed with new ones.
    out->clear();
    for (const auto& e : *m) {
      if (e.is_string()) {
        out->push_back(e.get<std::string>());
      } else {
        // A blank holds the place of an element that is not a string, so later ones keep their
        // index: ["a", null, 5, "b"] gives "a", "", "", "b". The null passes quietly, the 5
        // records an error.
        out->emplace_back();
        if (e.is_null()) continue;
        Fail(fmt::format("json: cannot unmarshal {} into an element of {} of type string", TypeName(e),
                         log::Quote(name)));
      }
    }
  }
  // The member as an object; nullptr when absent, null or of another type.
  const Json* Obj(const Json& v, std::string_view name) {
    // Absent and null both give nullptr without an error, so a caller can skip a nested record by
    // testing the pointer. The pointer leads into the parsed value and must not outlive it.
    const Json* m = json::Member(v, name);
    if (m == nullptr || m->is_null()) return nullptr;
    if (!m->is_object()) {
      Mismatch(v, name, "object");
      return nullptr;
    }
    return m;
  }
  // Array elements of the member; empty when absent or of another type.
  const Json* Arr(const Json& v, std::string_view name) {
    const Json* m = json::Member(v, name);
    if (m == nullptr || m->is_null()) return nullptr;
    if (!m->is_array()) {
      Mismatch(v, name, "list");
      return nullptr;
    }
    return m;
  }
  // False means there are no members to read, which is not always an error: a null document
  // decodes to an untouched record and Done still returns Ok, while an array or a number is
  // recorded as a failure.
  bool Top(const Json& v) {
    if (v.is_object()) return true;
    if (!v.is_null()) Fail(fmt::format("json: cannot unmarshal {} into an object", TypeName(v)));
    return false;
  }
  void Fail(std::string text) {
    // Later errors are dropped, so the status names the first mismatch in reading order.
    if (!err_) err_ = Error(std::move(text));
  }
  Status Done() { return err_ ? Status(*err_) : Ok(); }

 private:
  void Mismatch(const Json& v, std::string_view name, std::string_view want) {
    // Looks the member up a second time, because the getters report only that the type was wrong
    // and the message has to name the type found.
    const Json* m = json::Member(v, name);
    Fail(fmt::format("json: cannot unmarshal {} into member {} of type {}", m ? TypeName(*m) : "null",
                     log::Quote(name), want));
  }
  std::optional<Error> err_;
};

// Starts from an explicit array, so an empty list is written as [] and not as null.
OrderedJson List(const std::vector<std::string>& items) {
  OrderedJson a = OrderedJson::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

}  // namespace

OrderedJson EncodeWire(const ListCredentialsRequest& r) {
  OrderedJson o = OrderedJson::object();
  o["userID"] = r.userID;
  return o;
}

OrderedJson EncodeWire(const GetCertificateInfoRequest& r) {
  OrderedJson o = OrderedJson::object();
  o["credentialID"] = r.credentialID;
  o["certificates"] = r.certificates;
  o["authInfo"] = r.authInfo;
  o["certInfo"] = r.certInfo;
  o["lang"] = r.lang;
  return o;
}

OrderedJson EncodeWire(const AuthorizeRequest& r) {
  OrderedJson o = OrderedJson::object();
  o["credentialID"] = r.credentialID;
  o["numSignatures"] = r.numSignatures;
  o["description"] = r.description;
  o["clientData"] = r.clientData;
  o["hash"] = List(r.hash);
  // The two secrets are sent only when given; the members above are written even when empty.
  if (!r.OTP.empty()) o["OTP"] = r.OTP;
  if (!r.PIN.empty()) o["PIN"] = r.PIN;
  return o;
}

OrderedJson EncodeWire(const ExtendTransactionRequest& r) {
  OrderedJson o = OrderedJson::object();
  o["hash"] = List(r.hash);
  o["credentialID"] = r.credentialID;
  o["SAD"] = r.SAD;
  return o;
}

OrderedJson EncodeWire(const SignHashRequest& r) {
  OrderedJson o = OrderedJson::object();
  o["credentialID"] = r.credentialID;
  o["SAD"] = r.SAD;
  o["hash"] = List(r.hash);
  o["signAlgo"] = r.signAlgo;
  o["clientData"] = r.clientData;
  // Left out when empty, as is signAlgoParams, so the platform sees no member at all instead of an
  // empty string.
  if (!r.hashAlgo.empty()) o["hashAlgo"] = r.hashAlgo;
  if (!r.signAlgoParams.empty()) o["signAlgoParams"] = r.signAlgoParams;
  return o;
}

Status DecodeWire(const Json& v, ListCredentialIDsResponse* out) {
  Reader r;
  if (r.Top(v)) r.StrList(v, "credentialIDs", &out->credentialIDs);
  return r.Done();
}

Status DecodeWire(const Json& v, GetCertificateInfoResponse* out) {
  Reader r;
  if (!r.Top(v)) return r.Done();
  r.Str(v, "id", &out->id);
  r.Str(v, "accountId", &out->accountId);
  r.Str(v, "description", &out->description);
  r.Str(v, "authMode", &out->authMode);
  r.Int(v, "multisign", &out->multisign);
  // The nested reads share the same Reader, so a mismatch inside "key" or "cert" fails the whole
  // decoding, yet members after it are still read.
  if (const Json* k = r.Obj(v, "key")) {
    r.Str(*k, "status", &out->key.status);
    r.StrList(*k, "algo", &out->key.algo);
    r.Int(*k, "len", &out->key.len);
  }
  if (const Json* c = r.Obj(v, "cert")) {
    r.Str(*c, "status", &out->cert.status);
    r.StrList(*c, "certificates", &out->cert.certificates);
    r.Str(*c, "issuerDN", &out->cert.issuerDN);
    r.Str(*c, "serialNumber", &out->cert.serialNumber);
    r.Str(*c, "subjectDN", &out->cert.subjectDN);
    r.Str(*c, "validFrom", &out->cert.validFrom);
    r.Str(*c, "validTo", &out->cert.validTo);
  }
  r.Str(v, "SCAL", &out->SCAL);
  if (const Json* p = r.Obj(v, "PIN")) {
    // Filled aside and then assigned, so out->PIN changes only if the member is an object. An
    // empty object {} still sets it, with blank fields, which differs from an absent PIN. OTP
    // below works the same way.
    PINInfo pin;
    r.Str(*p, "presence", &pin.presence);
    r.Str(*p, "format", &pin.format);
    r.Str(*p, "label", &pin.label);
    out->PIN = std::move(pin);
  }
  if (const Json* o = r.Obj(v, "OTP")) {
    OTPInfo otp;
    r.Str(*o, "presence", &otp.presence);
    r.Str(*o, "type", &otp.type);
    r.Str(*o, "provider", &otp.provider);
    r.Str(*o, "format", &otp.format);
    r.Str(*o, "label", &otp.label);
    r.Str(*o, "description", &otp.description);
    r.Str(*o, "ID", &otp.ID);
    out->OTP = std::move(otp);
  }
  r.Str(v, "certificateType", &out->certificateType);
  r.Int(v, "sadExpiresIn", &out->sadExpiresIn);
  return r.Done();
}

Status DecodeWire(const Json& v, AuthorizeResponse* out) {
  Reader r;
  if (!r.Top(v)) return r.Done();
  r.Str(v, "SAD", &out->SAD);
  r.Int(v, "expiresIn", &out->expiresIn);
  return r.Done();
}

Status DecodeWire(const Json& v, SignHashResponse* out) {
  Reader r;
  if (r.Top(v)) r.StrList(v, "signatures", &out->signatures);
  return r.Done();
}

Status DecodeWire(const Json& v, platformConfigListResponse* out) {
  Reader r;
  if (!r.Top(v)) return r.Done();
  if (const Json* items = r.Arr(v, "items")) {
    // Reached only for a real array; without one the caller's items stay as they were.
    out->items.clear();
    for (const auto& e : *items) {
      platformConfigItem item;
      if (e.is_object()) {
        r.Str(e, "key", &item.key);
        r.Str(e, "value", &item.value);
      } else if (!e.is_null()) {
        r.Fail(fmt::format("json: cannot unmarshal {} into an element of \"items\" of type object", TypeName(e)));
      }
      // Pushed for each element, even a null or mistyped one, so item positions match the array:
      // [{"key":"a"}, null] gives two items, the second blank.
      out->items.push_back(std::move(item));
    }
  }
  return r.Done();
}

// Hands the value on whole, for callers that read it themselves; it accepts null and scalars too
// and cannot report a mismatch.
Status DecodeWire(const Json& v, Json* out) {
  *out = v;
  return Ok();
}

}  // namespace zorv::remote
