#include "zorvkey/context/p11_error.h"

namespace zorv::context {

CK_RV ErrorCode(const Error& e) {
  return e.IsKind(kP11Error) ? static_cast<CK_RV>(e.Code()) : CKR_FUNCTION_FAILED;
}

}  // namespace zorv::context
