/*
 * Turns the platform's refusals into typed errors and reads them back out of error chains.
 * PlatformAnswer parses the body once to choose the kind; it and clientError both build through
 * ClientErrorOfKind, which keeps the whole body as payload. Later queries start from
 * FindClientError or test the error itself, and hasCSCAuthenticationError parses the stored
 * payload again.
 */
#include <fmt/format.h>

#include <array>

#include "common/json.h"
#include "common/text.h"
#include "log/log.h"
#include "zorvkey/remote/client.h"
#include "zorvkey/remote/rest_client.h"
#include "zorvkey/types/failures.h"

namespace zorv::remote {
namespace {

// The platform's error answer: its "error" equals code (ignoring case), or
// is "invalid_request" with exactly this description.
bool IsAuthenticationAnswer(std::string_view answer, std::string_view code, std::string_view description) {
  // With exceptions off, a body that is not JSON, such as an HTML error page, gives a discarded
  // value and so no match.
  json::Json body = json::Json::parse(answer, nullptr, false);
  if (body.is_discarded()) return false;
  if (!body.is_object() && !body.is_null()) return false;
  std::string error_code;
  std::string error_description;
  bool type_error = false;
  json::GetString(body, "error", &error_code, &type_error);
  json::GetString(body, "error_description", &error_description, &type_error);
  if (type_error) return false;
  if (EqualFoldAscii(error_code, code)) return true;
  // {"error":"Invalid_Request","error_description":"The PIN is invalid"} matches the PIN check
  // here; the description must agree in case too.
  return EqualFoldAscii(error_code, "invalid_request") && error_description == description;
}

Error ClientErrorOfKind(const ErrorKind& kind, std::int64_t code, std::string message, std::optional<Error> nested) {
  // The text ends up in log lines; the whole message stays the payload.
  std::string text = fmt::format("status_code={}, message={}, nested_error={}", code, log::Excerpt(message),
                                 nested ? nested->Message() : std::string("<nil>"));
  if (nested) return Error::WithHiddenCause(std::move(text), *nested, kind, code, std::move(message));
  return Error(std::move(text), kind, code, std::move(message));
}

}  // namespace

Error clientError(std::int64_t code, std::string message, std::optional<Error> nested) {
  return ClientErrorOfKind(kClientError, code, std::move(message), std::move(nested));
}

Error PlatformAnswer(int status, std::string body) {
  // Whether the platform refused the PIN or the one-time password is learned
  // here, from its answer, once.
  const ErrorKind* kind = &kClientError;
  if (IsAuthenticationAnswer(body, "invalid_pin", "The PIN is invalid")) {
    kind = &types::kWrongPIN;
  } else if (IsAuthenticationAnswer(body, "invalid_otp", "The OTP is invalid")) {
    kind = &types::kWrongOTP;
  }
  return ClientErrorOfKind(*kind, status, std::move(body), std::nullopt);
}

bool IsClientError(const Error& err) {
  return err.IsKind(kClientError) || err.IsKind(types::kWrongPIN) || err.IsKind(types::kWrongOTP);
}

const Error* FindClientError(const Error& err) {
  // The walk starts at err itself, so the outermost match wins. The result points into err's chain
  // and must not outlive err.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (IsClientError(*e)) return e;
  }
  return nullptr;
}

bool hasCSCAuthenticationError(const Error& err, std::string_view code, std::string_view description) {
  const Error* ce = FindClientError(err);
  return ce != nullptr && IsAuthenticationAnswer(ce->Payload(), code, description);
}

// Looks at err alone, not its causes: a wrapped 401 gives 0, as does a status outside the list,
// such as 429.
int getStatusCodeFromError(const Error* err) {
  if (err == nullptr || !IsClientError(*err)) return 0;
  for (int code : std::array{400, 401, 403, 404, 500}) {
    if (err->Code() == code) return code;
  }
  return 0;
}

Error errSADCacheInvalidated() {
  static const Error kErr("SAD cache invalidated during authorization", kSADCacheInvalidated);
  return kErr;
}

// The kind set by PlatformAnswer decides the text, so the message names the refused secret without
// parsing the answer again.
Error wrapAuthorizeError(const Error& err) {
  if (err.Has(types::kWrongPIN)) return Error::Wrap("failed to authorize signing: PIN", err);
  if (err.Has(types::kWrongOTP)) return Error::Wrap("failed to authorize signing: OTP", err);
  return Error::Wrap("failed to authorize signing", err);
}

}  // namespace zorv::remote
