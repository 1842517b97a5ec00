/*
 * Turns failures into PKCS#11 return codes through one ordered table, shared by ErrorCode and
 * mapSignError.
 */
#include "zorvkey/context/p11_error.h"

#include <string_view>

#include "log/log.h"
#include "zorvkey/types/failures.h"

namespace zorv::context {
namespace {

struct Fact {
  const ErrorKind* kind;
  CK_RV code;
  std::string_view debug;  // the debug line of a failed signature
};

// In the order they are looked for.
constexpr Fact kFacts[] = {
    {&types::kCancelledByUser, CKR_FUNCTION_CANCELED, "Returning CKR_FUNCTION_CANCELED due to user cancellation"},
    {&types::kWrongPIN, CKR_PIN_INCORRECT, "Returning CKR_PIN_INCORRECT due to PIN error"},
    {&types::kWrongOTP, CKR_NEXT_OTP, "Returning CKR_NEXT_OTP due to OTP error"},
};

// The first match wins: an error carrying both kCancelledByUser and kWrongPIN counts as cancelled.
// Returns nullptr when no kind matches.
const Fact* FactOf(const Error& e) {
  for (const Fact& f : kFacts) {
    if (e.Has(*f.kind)) return &f;
  }
  return nullptr;
}

}  // namespace

CK_RV ErrorCode(const Error& e) {
  // Checked before the table, so an explicit code outranks a fact in the same error.
  if (const Error* p11 = e.Find(kP11Error)) return static_cast<CK_RV>(p11->Code());
  if (const Fact* f = FactOf(e)) return f->code;
  return CKR_FUNCTION_FAILED;
}

// Consults only the table, without looking for a kP11Error first.
Error mapSignError(const Error& err) {
  const Fact* f = FactOf(err);
  if (f == nullptr) return FunctionFailedErr;
  log::Debug(f->debug);
  return P11Error(f->code);
}

}  // namespace zorv::context
