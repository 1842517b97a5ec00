/*
 * Checks a page's call against the parameter list of its binding before the bound function sees
 * it, so that function can rely on the number and JSON types of its arguments.
 */
#include <fmt/format.h>

#include "platform/webview/window.h"

namespace zorv::platform::webview {
namespace {

const char* TypeName(ParamType t) {
  switch (t) {
    case ParamType::kString: return "a string";
    case ParamType::kInt: return "an integer";
    case ParamType::kBool: return "a boolean";
  }
  return "a value";
}

bool Matches(ParamType t, const json::Json& v) {
  switch (t) {
    case ParamType::kString: return v.is_string();
    case ParamType::kInt: return v.is_number_integer();
    case ParamType::kBool: return v.is_boolean();
  }
  return false;
}

}  // namespace

Result<json::Json> InvokeBinding(const Binding& binding, const std::string& args_json) {
  // With exceptions off, malformed text gives a discarded value, which is not an array, so it ends
  // in the same error as a non-array such as {}.
  json::Json args = json::Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (!args.is_array()) return Error("arguments must be a JSON array");
  if (args.size() != binding.params.size()) {
    return Error(fmt::format("function expects {} argument(s), got {}", binding.params.size(), args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!Matches(binding.params[i], args[i])) {
      return Error(fmt::format("argument {} must be {}", i + 1, TypeName(binding.params[i])));
    }
  }
  // A binding without a function answers null, but only after its arguments have passed the
  // checks.
  if (!binding.fn) return json::Json();
  return binding.fn(args);
}

}  // namespace zorv::platform::webview
