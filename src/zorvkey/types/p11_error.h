// P11Error: an error that carries a PKCS#11 return code, the kind of every
// failure the PKCS#11 vocabulary names itself (an invalid session, a
// signature that does not verify). The C boundary answers its code.
#pragma once

#include "common/error.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::types {

inline constexpr ErrorKind kP11Error{"p11_error"};

// "p11_error(code=%d, message=%s)"
Error P11Error(CK_RV code);

extern const Error CryptokiNotInitializedErr;
extern const Error CryptokiAlreadyInitializedErr;
extern const Error InvalidSessionErr;
extern const Error InvalidSlotErr;
extern const Error InvalidKeyHandleErr;
extern const Error ObjectHandleInvalidErr;
extern const Error InvalidMechanismErr;
extern const Error MechanismParameterInvalidErr;
extern const Error KeyTypeInconsistentErr;
extern const Error KeyFunctionNotPermittedErr;
extern const Error KeySizeRangeErr;
extern const Error CurveNotSupportedErr;
extern const Error PublicKeyInvalidErr;
extern const Error DataLenRangeErr;
extern const Error SignatureInvalidErr;
extern const Error SignatureLenRangeErr;
extern const Error ActiveOperationErr;
extern const Error OperationNotInitializedErr;
extern const Error FunctionFailedErr;
extern const Error FunctionCanceledErr;
extern const Error PinIncorrectErr;
extern const Error NextOTPErr;
extern const Error UserNotLoggedInErr;

}  // namespace zorv::types
