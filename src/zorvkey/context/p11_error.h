// The errors of Context operations and the return codes they become: one
// table from the kinds of failures to PKCS#11 return codes.
#pragma once

#include "common/error.h"
#include "zorvkey/types/p11_error.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::context {

using types::kP11Error;
using types::P11Error;
using types::CryptokiNotInitializedErr;
using types::CryptokiAlreadyInitializedErr;
using types::InvalidSessionErr;
using types::InvalidSlotErr;
using types::InvalidKeyHandleErr;
using types::ObjectHandleInvalidErr;
using types::InvalidMechanismErr;
using types::MechanismParameterInvalidErr;
using types::KeyTypeInconsistentErr;
using types::KeyFunctionNotPermittedErr;
using types::KeySizeRangeErr;
using types::CurveNotSupportedErr;
using types::PublicKeyInvalidErr;
using types::DataLenRangeErr;
using types::SignatureInvalidErr;
using types::SignatureLenRangeErr;
using types::ActiveOperationErr;
using types::OperationNotInitializedErr;
using types::FunctionFailedErr;
using types::FunctionCanceledErr;
using types::PinIncorrectErr;
using types::NextOTPErr;
using types::UserNotLoggedInErr;

// The return code of a failure. A P11Error in it (the error or one it
// wraps) gives its own code; otherwise the first fact of the table found in
// it: the user's cancellation CKR_FUNCTION_CANCELED, a refused PIN
// CKR_PIN_INCORRECT, a refused one-time password CKR_NEXT_OTP; anything else
// CKR_FUNCTION_FAILED.
CK_RV ErrorCode(const Error& e);

// The P11Error a failed remote signature answers, by the same table; the
// debug line names the fact it was found by.
Error mapSignError(const Error& err);

}  // namespace zorv::context
