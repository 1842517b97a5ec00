// Local signature verification.
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"

namespace zorv::context {

// Verification arrives with the algorithm table and the curves; until then
// no mechanism can be verified.
Status Context::VerifyInit(CK_SESSION_HANDLE sh, CK_MECHANISM_TYPE, const types::MechanismParameter&, CK_ULONG,
                           CK_OBJECT_HANDLE) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  return InvalidMechanismErr;
}
Status Context::VerifyUpdate(CK_SESSION_HANDLE sh, const Bytes&) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  return OperationNotInitializedErr;
}
Status Context::Verify(CK_SESSION_HANDLE sh, const Bytes&, const Bytes&) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  return OperationNotInitializedErr;
}
Status Context::VerifyFinal(CK_SESSION_HANDLE sh, const Bytes&) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  return OperationNotInitializedErr;
}
void Context::AbortVerify(CK_SESSION_HANDLE) {}

}  // namespace zorv::context
