/*
 * Builds errors that carry a PKCS#11 return code and defines the shared instances that other code
 * returns. Both go through P11Error, so message and stored code come from the same number.
 */
#include "zorvkey/types/p11_error.h"

#include <fmt/format.h>

#include "zorvkey/types/return_codes.h"

namespace zorv::types {

Error P11Error(CK_RV code) {
  // The code prints in decimal: 0x1B9 appears as code=441. A code without a known name leaves the
  // message part empty.
  return Error(fmt::format("p11_error(code={}, message={})", code, ReturnCodeName(code)),
               kP11Error, static_cast<std::int64_t>(code));
}

// These are built during static initialisation, so ReturnCodeName must already work then, and
// initialisers of globals in other files must not rely on them. The header's extern declarations
// give these const objects external linkage.
const Error CryptokiNotInitializedErr = P11Error(CKR_CRYPTOKI_NOT_INITIALIZED);
const Error CryptokiAlreadyInitializedErr = P11Error(CKR_CRYPTOKI_ALREADY_INITIALIZED);
const Error InvalidSessionErr = P11Error(CKR_SESSION_HANDLE_INVALID);
const Error InvalidSlotErr = P11Error(CKR_SLOT_ID_INVALID);
const Error InvalidKeyHandleErr = P11Error(CKR_KEY_HANDLE_INVALID);
const Error ObjectHandleInvalidErr = P11Error(CKR_OBJECT_HANDLE_INVALID);
const Error InvalidMechanismErr = P11Error(CKR_MECHANISM_INVALID);
const Error MechanismParameterInvalidErr = P11Error(CKR_MECHANISM_PARAM_INVALID);
const Error KeyTypeInconsistentErr = P11Error(CKR_KEY_TYPE_INCONSISTENT);
const Error KeyFunctionNotPermittedErr = P11Error(CKR_KEY_FUNCTION_NOT_PERMITTED);
const Error KeySizeRangeErr = P11Error(CKR_KEY_SIZE_RANGE);
const Error CurveNotSupportedErr = P11Error(CKR_CURVE_NOT_SUPPORTED);
const Error PublicKeyInvalidErr = P11Error(CKR_PUBLIC_KEY_INVALID);
const Error DataLenRangeErr = P11Error(CKR_DATA_LEN_RANGE);
const Error SignatureInvalidErr = P11Error(CKR_SIGNATURE_INVALID);
// Verifiers answer this for a wrong length, before any cryptographic check.
const Error SignatureLenRangeErr = P11Error(CKR_SIGNATURE_LEN_RANGE);
const Error ActiveOperationErr = P11Error(CKR_OPERATION_ACTIVE);
const Error OperationNotInitializedErr = P11Error(CKR_OPERATION_NOT_INITIALIZED);
const Error FunctionFailedErr = P11Error(CKR_FUNCTION_FAILED);
const Error FunctionCanceledErr = P11Error(CKR_FUNCTION_CANCELED);
const Error PinIncorrectErr = P11Error(CKR_PIN_INCORRECT);
const Error NextOTPErr = P11Error(CKR_NEXT_OTP);
const Error UserNotLoggedInErr = P11Error(CKR_USER_NOT_LOGGED_IN);

}  // namespace zorv::types
