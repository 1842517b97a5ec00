// Signing: the data is hashed here, the signature made by the service.
#include "log/log.h"
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"
#include "zorvkey/types/signature_algorithms.h"

namespace zorv::context {
namespace {

// What a signing call takes out of the session before it lets go of the
// lock for the remote signature.
struct PendingSign {
  std::uint64_t auth_generation = 0;
  CK_OBJECT_HANDLE key = 0;
  types::CkMechanism mechanism;
  const types::SignatureAlgorithm* algorithm = nullptr;
  Bytes value;
};

// Calls the service without holding the lock; an exception below ends as an
// error so that the session never stays marked as signing.
Result<Bytes> RemoteSign(service::Service& svc, const PendingSign& p) {
  try {
    return svc.Sign(p.key, p.value, p.mechanism, p.algorithm);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown failure while signing");
  }
}

// An unsigned attribute value (class, key type); nullopt when the object
// has none, as a handle that names no object gives.
std::optional<std::uint64_t> UnsignedAttr(const std::vector<types::Attribute>& attrs, CK_ATTRIBUTE_TYPE type) {
  for (const auto& a : attrs) {
    if (a.Type != type) continue;
    if (const auto* u = std::get_if<std::uint64_t>(&a.V)) return *u;
    if (const auto* i = std::get_if<std::int64_t>(&a.V); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Status Context::SignInit(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type,
                         const types::MechanismParameter& param, CK_ULONG param_len) {
  OpTrace trace("SignInit", "sh={}, kh={}", sh, key);
  {
    auto s = Enter(trace, sh, SessionOpType::kNone);
    if (!s.ok()) return s.error();
  }
  const types::SignatureAlgorithm* row = types::SigAlgFromPKCS11Mechanism(type, param, param_len);
  if (row == nullptr) return trace.Fail("invalid mechanism", InvalidMechanismErr);
  // The key is checked here, so that a handle of another object or a key
  // of another type never reaches the platform. The service may go to the
  // store: no lock is held.
  if (key == 0) return trace.Fail("no key", InvalidKeyHandleErr);
  auto attrs = p11svc_->GetAttributes(key, {CKA_CLASS, CKA_KEY_TYPE});
  if (!attrs.ok()) {
    log::Errorf("failed to read the signing key, nested_error=\"{}\"", attrs.error());
    return trace.Fail("reading the key failed", FunctionFailedErr);
  }
  if (UnsignedAttr(*attrs, CKA_CLASS) != std::optional<std::uint64_t>(CKO_PRIVATE_KEY)) {
    return trace.Fail("not a private key", InvalidKeyHandleErr);
  }
  if (UnsignedAttr(*attrs, CKA_KEY_TYPE) != std::optional<std::uint64_t>(row->KeyAlgorithm.KeyType)) {
    return trace.Fail("key type does not fit the mechanism", KeyTypeInconsistentErr);
  }
  if (row->HashAlgorithm.Hash == types::HashId::kSHA1) {
    log::Warnf(
        "SECURITY WARNING: Using deprecated SHA-1 signature algorithm ({}). SHA-1 is cryptographically broken for "
        "collision resistance (SHAttered, 2017). Please migrate to SHA-256 or stronger.",
        row->Name);
  }
  auto hash = row->HashAlgorithm.New();
  if (!hash) return FunctionFailedErr;
  SignOperation op;
  op.CkMechanism = types::CkMechanism{type, param, param_len};
  op.Algorithm = row;
  op.Hash = std::move(hash);
  op.KeyHandle = key;
  // The session may have gone, or started something else, while the key
  // was read.
  auto s = Enter(trace, sh, SessionOpType::kNone);
  if (!s.ok()) return s.error();
  s->Start(std::move(op));
  trace.Done();
  return Ok();
}

Status Context::SignUpdate(CK_SESSION_HANDLE sh, const Bytes& part) {
  OpTrace trace("SignUpdate", "sh={}, dataLen={}", sh, part.size());
  auto s = Enter(trace, sh, SessionOpType::kSign);
  if (!s.ok()) return s.error();
  SignOperation& op = s->op<SignOperation>();
  // Data may not join a hash whose value is already on its way.
  if (op.InFlight) return trace.Fail("remote signature already under way", ActiveOperationErr);
  if (auto written = op.Hash->Write(part); !written.ok()) {
    log::Errorf("failed to update digest, nested_error=\"{}\"", written.error());
    s->End();
    return trace.Fail("hash.Write failed", FunctionFailedErr);
  }
  trace.Done();
  return Ok();
}

Result<Bytes> Context::Sign(CK_SESSION_HANDLE sh, const Bytes& data) {
  return Signature(OpTrace("Sign", "sh={}, dataLen={}", sh, data.size()), sh, &data, false);
}

Result<Bytes> Context::SignFinal(CK_SESSION_HANDLE sh) {
  return Signature(OpTrace("SignFinal", "sh={}", sh), sh, nullptr, true);
}

Result<Bytes> Context::Signature(const OpTrace& trace, CK_SESSION_HANDLE sh, const Bytes* data, bool final) {
  PendingSign pending;
  {
    auto s = Enter(trace, sh, SessionOpType::kSign);
    if (!s.ok()) return s.error();
    SignOperation& op = s->op<SignOperation>();
    if (!op.Signature.empty()) {
      // An earlier Sign of this operation obtained it; the data of this
      // call is not looked at.
      Bytes kept = final ? std::move(op.Signature) : op.Signature;
      if (final) s->End();
      trace.Done("sigLen={}", kept.size());
      return kept;
    }
    if (op.InFlight) return trace.Fail("remote signature already under way", ActiveOperationErr);
    pending.auth_generation = s->session->AuthGeneration;
    if (data != nullptr) {
      if (auto written = op.Hash->Write(*data); !written.ok()) {
        log::Errorf("failed to update digest, nested_error=\"{}\"", written.error());
        s->End();
        return trace.Fail("hash.Write failed", FunctionFailedErr);
      }
    }
    pending.value = op.Hash->Sum();
    pending.key = op.KeyHandle;
    pending.mechanism = op.CkMechanism;
    pending.algorithm = op.Algorithm;
    op.InFlight = true;
  }
  trace.Middle("calling p11svc.Sign");
  Result<Bytes> sig = RemoteSign(*p11svc_, pending);
  auto s = Reenter(sh);
  if (!s) return trace.Fail("session deleted during network call", InvalidSessionErr);
  if (s->session->AuthGeneration != pending.auth_generation) {
    s->End();
    return trace.Fail("authentication changed during network call", UserNotLoggedInErr);
  }
  if (!sig.ok()) {
    log::Errorf("failed to sign, nested_error=\"{}\"", sig.error());
    s->End();
    return trace.Fail("p11svc.Sign failed", mapSignError(sig.error()));
  }
  // Kept, an empty value would read as "no signature yet": the operation
  // would stay active and the next call would sign again.
  if (sig->empty()) {
    log::Errorf("failed to sign, nested_error=\"empty signature\"");
    s->End();
    return trace.Fail("p11svc.Sign gave an empty signature", FunctionFailedErr);
  }
  if (final) {
    s->End();
  } else if (auto* op = std::get_if<SignOperation>(&s->session->Op)) {
    // Kept for the SignFinal that ends the operation.
    op->InFlight = false;
    op->Signature = *sig;
  }
  trace.Done("sigLen={}", sig->size());
  return sig;
}

}  // namespace zorv::context
