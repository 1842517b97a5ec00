// Digesting: local, and without a key.
#include "log/log.h"
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"

namespace zorv::context {

// The operation starts only once the hash exists, so an unknown mechanism or a failed New leaves
// the session free for another Init.
Status Context::DigestInit(CK_SESSION_HANDLE sh, CK_MECHANISM_TYPE type, const types::MechanismParameter& param,
                           CK_ULONG param_len) {
  auto s = Enter(OpTrace::Silent(), sh, SessionOpType::kNone);
  if (!s.ok()) return s.error();
  const types::HashAlgorithm* alg = types::HashAlgFromPKCS11Mechanism(type);
  if (alg == nullptr) return InvalidMechanismErr;
  auto hash = alg->New();
  if (!hash) return FunctionFailedErr;
  s->Start(DigestOperation{types::CkMechanism{type, param, param_len}, std::move(hash), {}});
  return Ok();
}

Status Context::DigestUpdate(CK_SESSION_HANDLE sh, const Bytes& part) {
  auto s = Enter(OpTrace::Silent(), sh, SessionOpType::kDigest);
  if (!s.ok()) return s.error();
  if (auto written = s->op<DigestOperation>().Hash->Write(part); !written.ok()) {
    log::Errorf("failed to update digest part, nested_error=\"{}\"", written.error());
    // Ends the digest, so further updates answer OperationNotInitializedErr until a new
    // DigestInit.
    s->End();
    return FunctionFailedErr;
  }
  return Ok();
}

// Leaves the operation active with its result stored in op.Digest, where an empty value means not
// computed yet. A repeated call returns the same bytes, and DigestFinal is what ends the
// operation.
Result<Bytes> Context::Digest(CK_SESSION_HANDLE sh, const Bytes& data) {
  auto s = Enter(OpTrace::Silent(), sh, SessionOpType::kDigest);
  if (!s.ok()) return s.error();
  DigestOperation& op = s->op<DigestOperation>();
  // A digest already made is answered again; the data is not looked at.
  if (!op.Digest.empty()) return op.Digest;
  if (auto written = op.Hash->Write(data); !written.ok()) {
    log::Errorf("failed to update digest part, nested_error=\"{}\"", written.error());
    s->End();
    return FunctionFailedErr;
  }
  op.Digest = op.Hash->Sum();
  return op.Digest;
}

Result<Bytes> Context::DigestFinal(CK_SESSION_HANDLE sh) {
  auto s = Enter(OpTrace::Silent(), sh, SessionOpType::kDigest);
  if (!s.ok()) return s.error();
  DigestOperation& op = s->op<DigestOperation>();
  // Uses the result Digest stored, or else sums the parts written by DigestUpdate. It must be
  // copied out before End, which destroys the operation that op refers to.
  Bytes result = op.Digest.empty() ? op.Hash->Sum() : op.Digest;
  s->End();
  return result;
}

}  // namespace zorv::context
