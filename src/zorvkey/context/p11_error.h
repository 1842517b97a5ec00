// The errors of Context operations and the return codes they become.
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

// The code when the error itself is a P11Error; CKR_FUNCTION_FAILED for any
// other error (also one that wraps a P11Error).
CK_RV ErrorCode(const Error& e);

}  // namespace zorv::context
