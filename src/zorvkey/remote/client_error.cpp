#include <fmt/format.h>

#include <array>

#include "common/json.h"
#include "common/text.h"
#include "zorvkey/remote/client.h"
#include "zorvkey/remote/rest_client.h"

namespace zorv::remote {
namespace {

}  // namespace

Error clientError(std::int64_t code, std::string message, std::optional<Error> nested) {
  std::string text = fmt::format("status_code={}, message={}, nested_error={}", code, message,
                                 nested ? nested->Message() : std::string("<nil>"));
  if (nested) return Error::WithHiddenCause(std::move(text), *nested, kClientError, code, std::move(message));
  return Error(std::move(text), kClientError, code, std::move(message));
}

const Error* FindClientError(const Error& err) { return err.Find(kClientError); }

bool hasCSCAuthenticationError(const Error& err, std::string_view code, std::string_view description) {
  const Error* ce = FindClientError(err);
  if (ce == nullptr) return false;
  json::Json body = json::Json::parse(ce->Payload(), nullptr, false);
  if (body.is_discarded()) return false;
  if (!body.is_object() && !body.is_null()) return false;
  std::string error_code;
  std::string error_description;
  bool type_error = false;
  json::GetString(body, "error", &error_code, &type_error);
  json::GetString(body, "error_description", &error_description, &type_error);
  if (type_error) return false;
  if (EqualFoldAscii(error_code, code)) return true;
  return EqualFoldAscii(error_code, "invalid_request") && error_description == description;
}

int getStatusCodeFromError(const Error* err) {
  if (err == nullptr) return 0;
  std::string text = err->Message();
  constexpr std::string_view kPrefix = "status_code=";
  if (!std::string_view(text).starts_with(kPrefix)) return 0;
  std::string_view digits = std::string_view(text).substr(kPrefix.size(), 3);
  for (int code : std::array{400, 401, 403, 404, 500}) {
    if (digits == std::to_string(code)) return code;
  }
  return 0;
}

Error errSADCacheInvalidated() {
  static const Error kErr("SAD cache invalidated during authorization", kSADCacheInvalidated);
  return kErr;
}

Error wrapAuthorizeError(const Error& err) {
  if (hasCSCAuthenticationError(err, "invalid_pin", "The PIN is invalid")) {
    return Error::Wrap("failed to authorize signing: PIN", err);
  }
  if (hasCSCAuthenticationError(err, "invalid_otp", "The OTP is invalid")) {
    return Error::Wrap("failed to authorize signing: OTP", err);
  }
  return Error::Wrap("failed to authorize signing", err);
}

}  // namespace zorv::remote
