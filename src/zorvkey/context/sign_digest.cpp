// Signing and digest operations.
#include <algorithm>
#include <cctype>

#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"
#include "log/log.h"
#include "zorvkey/remote/client.h"
#include "zorvkey/types/signature_algorithms.h"

namespace zorv::context {
namespace {

// Puts the session back to no operation. Replacing the whole record drops the hash, the kept
// signature and the InFlight flag together, so the next SignInit cannot meet leftovers. The
// callers hold mutex_.
void EndSign(Session* s) {
  s->Operation = SessionOpType::kNone;
  s->SignOp = SignOperation{};
}

// The digest counterpart of EndSign: the hash and the kept digest go with the record, so a caller
// that still needs the result has to copy it first, as DigestFinal does.
void EndDigest(Session* s) {
  s->Operation = SessionOpType::kNone;
  s->DigestOp = DigestOperation{};
}

// What a signing call takes out of the session before it lets go of the
// lock for the remote signature.
struct PendingSign {
  // The session's AuthGeneration when the hash value was taken; it is compared with the current
  // one after the remote call.
  std::uint64_t auth_generation = 0;
  CK_OBJECT_HANDLE key = 0;
  types::CkMechanism mechanism;
  // The finished hash value, not the data. It is held here by value, so the remote call reads
  // nothing from the session while the lock is free.
  Bytes value;
};

}  // namespace

// Turns a service failure into the PKCS#11 error the host sees. The tests run in order and the
// first match wins: a cancelled dialog, then a wrong PIN, then a wrong OTP. Anything else becomes
// FunctionFailedErr.
Error mapSignError(const Error& err) {
  std::string text = err.Message();
  // Upper-casing a copy makes the search below ignore case, so "No input received from auth
  // dialog" matches anywhere in the message. The lambda takes unsigned char because toupper is
  // undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  if (text.find("NO INPUT RECEIVED FROM AUTH DIALOG") != std::string::npos) {
    log::Debugf("Returning CKR_FUNCTION_CANCELED due to user cancellation");
    return FunctionCanceledErr;
  }
  if (remote::hasCSCAuthenticationError(err, "invalid_pin", "The PIN is invalid")) {
    log::Debugf("Returning CKR_PIN_INCORRECT due to PIN error");
    return PinIncorrectErr;
  }
  if (remote::hasCSCAuthenticationError(err, "invalid_otp", "The OTP is invalid")) {
    log::Debugf("Returning CKR_NEXT_OTP due to OTP error");
    return NextOTPErr;
  }
  return FunctionFailedErr;
}

// Starts a signing operation: picks the algorithm row for the mechanism, creates its hash and
// records the key handle for the later remote call. The session is changed only after the last
// check has passed, so a failed call leaves it with no operation active.
Status Context::SignInit(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type,
                         const types::MechanismParameter& param, CK_ULONG param_len) {
  log::Debugf("[ENTRY] SignInit: sh={}, kh={}", sh, key);
  if (Status s = ValidateSession(sh); !s.ok()) {
    log::Debugf("[EXIT] SignInit: session validation failed");
    return s;
  }
  std::lock_guard lock(mutex_);
  // The check above ran before this lock was taken and the session may have closed since, so it is
  // looked up again. The pointer is used only while the lock is held.
  Session* s = FindSession(sh);
  if (s == nullptr) {
    log::Debugf("[EXIT] SignInit: session not found");
    return InvalidSessionErr;
  }
  // One operation per session: an active digest blocks signing just as an unfinished signature
  // does.
  if (s->Operation != SessionOpType::kNone) {
    log::Debugf("[EXIT] SignInit: another operation active");
    return ActiveOperationErr;
  }
  const types::SignatureAlgorithm* row = types::SigAlgFromPKCS11Mechanism(type, param, param_len);
  if (row == nullptr) {
    log::Debugf("[EXIT] SignInit: invalid mechanism");
    return InvalidMechanismErr;
  }
  if (row->HashAlgorithm.Hash == types::HashId::kSHA1) {
    log::Warnf(
        "SECURITY WARNING: Using deprecated SHA-1 signature algorithm ({}). SHA-1 is cryptographically broken for "
        "collision resistance (SHAttered, 2017). Please migrate to SHA-256 or stronger.",
        row->Name);
  }
  auto hash = row->HashAlgorithm.New();
  if (!hash) return FunctionFailedErr;
  s->Operation = SessionOpType::kSign;
  // Starts from an empty record, so Signature is empty and InFlight is false, the two conditions
  // Sign and SignFinal test before they contact the service.
  s->SignOp = SignOperation{};
  s->SignOp.CkMechanism = types::CkMechanism{type, param, param_len};
  s->SignOp.Hash = std::move(hash);
  s->SignOp.KeyHandle = key;
  log::Debugf("[EXIT] SignInit: success");
  return Ok();
}

// Adds one part to the running hash. Nothing is sent to the service here, so parts of 10 and 20
// bytes end up in one hash value when Sign or SignFinal takes the sum.
Status Context::SignUpdate(CK_SESSION_HANDLE sh, const Bytes& part) {
  log::Debugf("[ENTRY] SignUpdate: sh={}, dataLen={}", sh, part.size());
  if (Status s = ValidateSession(sh); !s.ok()) {
    log::Debugf("[EXIT] SignUpdate: session validation failed");
    return s;
  }
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) {
    log::Debugf("[EXIT] SignUpdate: session not found");
    return InvalidSessionErr;
  }
  if (s->Operation != SessionOpType::kSign) {
    log::Debugf("[EXIT] SignUpdate: operation not initialized");
    return OperationNotInitializedErr;
  }
  // Data may not join a hash whose value is already on its way.
  if (s->SignOp.InFlight) return ActiveOperationErr;
  auto written = s->SignOp.Hash->Write(part);
  if (!written.ok()) {
    log::Errorf("failed to update digest, nested_error=\"{}\"", written.error());
    // After a failed write the hash may not stand for the data given so far, so the operation ends
    // and the host has to begin again with SignInit.
    EndSign(s);
    log::Debugf("[EXIT] SignUpdate: hash.Write failed");
    return FunctionFailedErr;
  }
  log::Debugf("[EXIT] SignUpdate: success");
  return Ok();
}

// Calls the service without holding the lock; an exception below ends as an
// error so that the session never stays marked as signing.
static Result<Bytes> RemoteSign(service::Service& svc, const PendingSign& p) {
  try {
    return svc.Sign(p.key, p.value, p.mechanism);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    // Reached by thrown values that do not derive from std::exception.
    return Error("unknown failure while signing");
  }
}

// Hashes the data, lets go of the lock for the remote signature, then takes it again to store the
// result. Success leaves the operation active with the signature kept, and SignFinal ends it; a
// failed write, a changed login or a service error ends it here.
Result<Bytes> Context::Sign(CK_SESSION_HANDLE sh, const Bytes& data) {
  log::Debugf("[ENTRY] Sign: sh={}, dataLen={}", sh, data.size());
  if (Status s = ValidateSession(sh); !s.ok()) {
    log::Debugf("[EXIT] Sign: session validation failed");
    return s.error();
  }
  PendingSign pending;
  {
    std::lock_guard lock(mutex_);
    Session* s = FindSession(sh);
    if (s == nullptr) {
      log::Debugf("[EXIT] Sign: session not found");
      return InvalidSessionErr;
    }
    if (s->Operation != SessionOpType::kSign) {
      log::Debugf("[EXIT] Sign: operation not initialized");
      return OperationNotInitializedErr;
    }
    // A kept signature answers a repeated call without hashing the data again or contacting the
    // service. This test comes before the write below, which would otherwise add the same data to
    // the hash twice.
    if (!s->SignOp.Signature.empty()) {
      log::Debugf("[EXIT] Sign: success, sigLen={}", s->SignOp.Signature.size());
      return s->SignOp.Signature;
    }
    // Another thread has let go of the lock and is waiting for the service. Going on would write
    // into a hash whose sum has been taken and ask for a second signature.
    if (s->SignOp.InFlight) {
      log::Debugf("[EXIT] Sign: remote signature already under way");
      return ActiveOperationErr;
    }
    // Read under the same lock as the hash value. If it is 3 here and 4 after the remote call, the
    // login changed in between and the signature is not handed out.
    pending.auth_generation = s->AuthGeneration;
    auto written = s->SignOp.Hash->Write(data);
    if (!written.ok()) {
      log::Errorf("failed to update digest, nested_error=\"{}\"", written.error());
      EndSign(s);
      log::Debugf("[EXIT] Sign: hash.Write failed");
      return FunctionFailedErr;
    }
    pending.value = s->SignOp.Hash->Sum();
    pending.key = s->SignOp.KeyHandle;
    pending.mechanism = s->SignOp.CkMechanism;
    // Set before the lock is released, in the same locked block that tested it, so two threads
    // cannot both get through to the service.
    s->SignOp.InFlight = true;
  }
  log::Debugf("[MIDDLE] Sign: calling p11svc.Sign");
  Result<Bytes> sig = RemoteSign(*p11svc_, pending);
  std::lock_guard lock(mutex_);
  // The pointer from the first block is not reused: the session may have been closed while the
  // lock was free.
  Session* s = FindSession(sh);
  if (s == nullptr) {
    log::Debugf("[EXIT] Sign: session deleted during network call");
    return InvalidSessionErr;
  }
  // Tested before the service's own result, so a changed login gives UserNotLoggedInErr whether
  // the remote call succeeded or failed.
  if (s->AuthGeneration != pending.auth_generation) {
    EndSign(s);
    log::Debugf("[EXIT] Sign: authentication changed during network call");
    return UserNotLoggedInErr;
  }
  if (!sig.ok()) {
    log::Errorf("failed to sign, nested_error=\"{}\"", sig.error());
    EndSign(s);
    log::Debugf("[EXIT] Sign: p11svc.Sign failed");
    return mapSignError(sig.error());
  }
  s->SignOp.InFlight = false;
  // Later calls find a non-empty signature here and return it; the operation type stays kSign
  // until SignFinal.
  s->SignOp.Signature = *sig;
  log::Debugf("[EXIT] Sign: success, sigLen={}", sig->size());
  return sig;
}

// Ends the operation with the signature Sign has kept, or else signs what the SignUpdate calls
// have hashed. The remote call follows the same steps as in Sign: copy under the lock, call
// without it, then look the session up again.
Result<Bytes> Context::SignFinal(CK_SESSION_HANDLE sh) {
  log::Debugf("[ENTRY] SignFinal: sh={}", sh);
  if (Status s = ValidateSession(sh); !s.ok()) {
    log::Debugf("[EXIT] SignFinal: session validation failed");
    return s.error();
  }
  PendingSign pending;
  {
    std::lock_guard lock(mutex_);
    Session* s = FindSession(sh);
    if (s == nullptr) {
      log::Debugf("[EXIT] SignFinal: session not found");
      return InvalidSessionErr;
    }
    if (s->Operation != SessionOpType::kSign) {
      log::Debugf("[EXIT] SignFinal: operation not initialized");
      return OperationNotInitializedErr;
    }
    if (!s->SignOp.Signature.empty()) {
      // Moved out first, because EndSign clears the record that holds it.
      Bytes cached = std::move(s->SignOp.Signature);
      EndSign(s);
      log::Debugf("[EXIT] SignFinal: success, sigLen={}", cached.size());
      return cached;
    }
    if (s->SignOp.InFlight) {
      log::Debugf("[EXIT] SignFinal: remote signature already under way");
      return ActiveOperationErr;
    }
    pending.auth_generation = s->AuthGeneration;
    pending.value = s->SignOp.Hash->Sum();
    pending.key = s->SignOp.KeyHandle;
    pending.mechanism = s->SignOp.CkMechanism;
    s->SignOp.InFlight = true;
  }
  log::Debugf("[MIDDLE] SignFinal: calling p11svc.Sign");
  Result<Bytes> sig = RemoteSign(*p11svc_, pending);
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) {
    log::Debugf("[EXIT] SignFinal: session deleted during network call");
    return InvalidSessionErr;
  }
  if (s->AuthGeneration != pending.auth_generation) {
    EndSign(s);
    return UserNotLoggedInErr;
  }
  // Success and failure both end the operation here, unlike in Sign. The result is a local value,
  // so clearing the session does not touch it.
  EndSign(s);
  if (!sig.ok()) {
    log::Errorf("failed to sign, nested_error=\"{}\"", sig.error());
    log::Debugf("[EXIT] SignFinal: p11svc.Sign failed");
    return mapSignError(sig.error());
  }
  log::Debugf("[EXIT] SignFinal: success, sigLen={}", sig->size());
  return sig;
}

Status Context::DigestInit(CK_SESSION_HANDLE sh, CK_MECHANISM_TYPE type, const types::MechanismParameter& param,
                           CK_ULONG param_len) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) return InvalidSessionErr;
  if (s->Operation != SessionOpType::kNone) return ActiveOperationErr;
  // The hash is chosen by the mechanism type alone; the parameter is only stored with the
  // operation.
  const types::HashAlgorithm* alg = types::HashAlgFromPKCS11Mechanism(type);
  if (alg == nullptr) return InvalidMechanismErr;
  auto hash = alg->New();
  if (!hash) return FunctionFailedErr;
  s->Operation = SessionOpType::kDigest;
  // Also discards the hash that a failed DigestUpdate or Digest leaves behind, since those reset
  // only the operation type.
  s->DigestOp = DigestOperation{};
  s->DigestOp.CkMechanism = types::CkMechanism{type, param, param_len};
  s->DigestOp.Hash = std::move(hash);
  return Ok();
}

Status Context::DigestUpdate(CK_SESSION_HANDLE sh, const Bytes& part) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) return InvalidSessionErr;
  if (s->Operation != SessionOpType::kDigest) return OperationNotInitializedErr;
  auto written = s->DigestOp.Hash->Write(part);
  if (!written.ok()) {
    log::Errorf("failed to update digest part, nested_error=\"{}\"", written.error());
    s->Operation = SessionOpType::kNone;
    return FunctionFailedErr;
  }
  return Ok();
}

// Hashes the data on top of earlier updates and keeps the result, so a repeated call returns the
// same digest and ignores its data. The operation stays active until DigestFinal. The hash is
// local, so the lock is held throughout.
Result<Bytes> Context::Digest(CK_SESSION_HANDLE sh, const Bytes& data) {
  if (Status s = ValidateSession(sh); !s.ok()) return s.error();
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) return InvalidSessionErr;
  if (s->Operation != SessionOpType::kDigest) return OperationNotInitializedErr;
  if (!s->DigestOp.Digest.empty()) return s->DigestOp.Digest;
  auto written = s->DigestOp.Hash->Write(data);
  if (!written.ok()) {
    log::Errorf("failed to update digest part, nested_error=\"{}\"", written.error());
    s->Operation = SessionOpType::kNone;
    return FunctionFailedErr;
  }
  s->DigestOp.Digest = s->DigestOp.Hash->Sum();
  return s->DigestOp.Digest;
}

Result<Bytes> Context::DigestFinal(CK_SESSION_HANDLE sh) {
  if (Status s = ValidateSession(sh); !s.ok()) return s.error();
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) return InvalidSessionErr;
  if (s->Operation != SessionOpType::kDigest) return OperationNotInitializedErr;
  // If Digest has run, its kept value is the answer; otherwise the sum covers the DigestUpdate
  // parts. The value is copied out before EndDigest clears the record.
  Bytes result = s->DigestOp.Digest.empty() ? s->DigestOp.Hash->Sum() : s->DigestOp.Digest;
  EndDigest(s);
  return result;
}

}  // namespace zorv::context
