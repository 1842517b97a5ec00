// Local verification: the operation's state machine; the verdict comes from
// verify/.
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"
#include "zorvkey/verify/verify.h"

namespace zorv::context {

// Checks the mechanism and the handle first, as these need no service, then loads the public key
// and starts the operation. An error on the way leaves the session as it was.
Status Context::VerifyInit(CK_SESSION_HANDLE sh, CK_MECHANISM_TYPE type, const types::MechanismParameter& param,
                           CK_ULONG param_len, CK_OBJECT_HANDLE key) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  auto mechanism = verify::CheckMechanism(type, param, param_len);
  if (!mechanism.ok()) return mechanism.error();
  if (key == 0) return InvalidKeyHandleErr;
  {
    // An early look that saves the key lookup when the session is busy. The block ends before the
    // service call so that the lock is released.
    auto s = Reenter(sh);
    if (!s) return InvalidSessionErr;
    if (s->session->OperationType() != SessionOpType::kNone) return ActiveOperationErr;
  }
  // The service may go to the store: no lock is held.
  auto attrs = p11svc_->GetAttributes(key, verify::KeyAttributes());
  if (!attrs.ok()) return FunctionFailedErr;
  auto loaded = verify::KeyFromAttributes(*attrs);
  if (!loaded.ok()) return loaded.error();
  if (loaded->KeyType != mechanism->Row->KeyAlgorithm.KeyType) return KeyTypeInconsistentErr;
  auto hash = verify::NewHash(*mechanism);
  if (!hash.ok()) return hash.error();

  // The session may have gone, or started something else, while the key
  // was read.
  auto s = Reenter(sh);
  if (!s) return InvalidSessionErr;
  if (s->session->OperationType() != SessionOpType::kNone) return ActiveOperationErr;
  // The operation carries the loaded key and its hash, so later calls verify without going back to
  // the service.
  s->Start(VerifyOperation{std::move(mechanism->CkMechanism), std::move(hash).value(), key, std::move(loaded->Key)});
  return Ok();
}

// Moves the operation out and ends it in the session under one lock. The verdict is then worked
// out on the caller's own copy, and the session is free again whatever the outcome.
Result<VerifyOperation> Context::takeVerifyOperation(CK_SESSION_HANDLE sh) {
  auto s = Enter(OpTrace::Silent(), sh, SessionOpType::kVerify);
  if (!s.ok()) return s.error();
  VerifyOperation op = std::move(s->op<VerifyOperation>());
  s->End();
  return op;
}

Status Context::VerifyUpdate(CK_SESSION_HANDLE sh, const Bytes& part) {
  auto s = Enter(OpTrace::Silent(), sh, SessionOpType::kVerify);
  if (!s.ok()) return s.error();
  VerifyOperation& op = s->op<VerifyOperation>();
  // A missing hash counts as a failed write; both end the operation.
  if (op.Hash == nullptr || !op.Hash->Write(part).ok()) {
    s->End();
    return FunctionFailedErr;
  }
  return Ok();
}

// The data joins whatever VerifyUpdate has hashed. The operation is already over by then, so even
// a failed write needs no clean-up.
Status Context::Verify(CK_SESSION_HANDLE sh, const Bytes& data, const Bytes& signature) {
  auto op = takeVerifyOperation(sh);
  if (!op.ok()) return op.error();
  if (op->Hash == nullptr || !op->Hash->Write(data).ok()) return FunctionFailedErr;
  return verify::VerifySignature(op->CkMechanism, op->PublicKey, op->Hash->Sum(), signature);
}

Status Context::VerifyFinal(CK_SESSION_HANDLE sh, const Bytes& signature) {
  auto op = takeVerifyOperation(sh);
  if (!op.ok()) return op.error();
  if (op->Hash == nullptr) return FunctionFailedErr;
  return verify::VerifySignature(op->CkMechanism, op->PublicKey, op->Hash->Sum(), signature);
}

// Dropping the result makes this harmless when no verification is active.
void Context::AbortVerify(CK_SESSION_HANDLE sh) { (void)takeVerifyOperation(sh); }

}  // namespace zorv::context
