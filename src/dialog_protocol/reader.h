// Reading the dialogs' JSON records: names matched without regard to case,
// unknown members ignored, absent ones left at zero; the first member of
// the wrong type is the error. No error text repeats the input.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace zorv::dialog_protocol {

class Reader {
 public:
  explicit Reader(const json::Json& v) : v_(v) {}
  void Text(std::string_view name, std::string* out) {
    bool bad = false;
    json::GetString(v_, name, out, &bad);
    Note(bad, name);
  }
  void Int(std::string_view name, std::int64_t* out) {
    bool bad = false;
    json::GetInt(v_, name, out, &bad);
    Note(bad, name);
  }
  void Bool(std::string_view name, bool* out) {
    bool bad = false;
    json::GetBool(v_, name, out, &bad);
    Note(bad, name);
  }
  Status Done() const { return err_ ? Status(*err_) : Ok(); }

 private:
  void Note(bool bad, std::string_view name) {
    if (bad && !err_) err_ = Error(fmt::format("member \"{}\" has the wrong type", name));
  }
  const json::Json& v_;
  std::optional<Error> err_;
};

inline Result<json::Json> ParseObject(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return Error("the output is not a JSON object");
  return doc;
}

}  // namespace zorv::dialog_protocol
