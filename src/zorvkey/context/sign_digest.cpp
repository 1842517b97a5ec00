// Signing and digest operations.
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"

namespace zorv::context {

// The remote signing path and the local digests arrive with the algorithm
// table; until then a started operation is refused after the session check.
Status Context::SignInit(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const types::MechanismParameter&,
                         CK_ULONG) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  return InvalidMechanismErr;
}
Status Context::SignUpdate(CK_SESSION_HANDLE sh, const Bytes&) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  return OperationNotInitializedErr;
}
Result<Bytes> Context::Sign(CK_SESSION_HANDLE sh, const Bytes&) {
  if (Status s = ValidateSession(sh); !s.ok()) return s.error();
  return OperationNotInitializedErr;
}
Result<Bytes> Context::SignFinal(CK_SESSION_HANDLE sh) {
  if (Status s = ValidateSession(sh); !s.ok()) return s.error();
  return OperationNotInitializedErr;
}
Status Context::DigestInit(CK_SESSION_HANDLE sh, CK_MECHANISM_TYPE, const types::MechanismParameter&, CK_ULONG) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  return InvalidMechanismErr;
}
Status Context::DigestUpdate(CK_SESSION_HANDLE sh, const Bytes&) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  return OperationNotInitializedErr;
}
Result<Bytes> Context::Digest(CK_SESSION_HANDLE sh, const Bytes&) {
  if (Status s = ValidateSession(sh); !s.ok()) return s.error();
  return OperationNotInitializedErr;
}
Result<Bytes> Context::DigestFinal(CK_SESSION_HANDLE sh) {
  if (Status s = ValidateSession(sh); !s.ok()) return s.error();
  return OperationNotInitializedErr;
}

}  // namespace zorv::context
