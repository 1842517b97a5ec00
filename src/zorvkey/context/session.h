// One open session and the one operation it may have active.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "common/encoding.h"
#include "zorvkey/types/hash.h"
#include "zorvkey/types/iterator.h"
#include "zorvkey/types/mechanism.h"
#include "zorvkey/types/pkcs11.h"
#include "zorvkey/types/public_key.h"
#include "zorvkey/types/signature_algorithms.h"

namespace zorv::context {

// The numbers PKCS#11 hosts and logs know the operations by.
enum class SessionOpType : unsigned { kNone = 0, kFind = 1, kDigest = 4, kSign = 5, kVerify = 6 };

struct FindOperation {
  CK_SESSION_HANDLE SessionHandle = 0;
  types::UintIterator Iterator;
};

struct DigestOperation {
  types::CkMechanism CkMechanism;
  std::unique_ptr<types::Hash> Hash;
  Bytes Digest;
};

struct SignOperation {
  types::CkMechanism CkMechanism;
  // The row chosen for the mechanism when the operation started; the
  // service signs by it.
  const types::SignatureAlgorithm* Algorithm = nullptr;
  std::unique_ptr<types::Hash> Hash;
  CK_OBJECT_HANDLE KeyHandle = 0;
  Bytes Signature;
  // A remote signature of this operation is under way.
  bool InFlight = false;
};

struct VerifyOperation {
  types::CkMechanism CkMechanism;
  std::unique_ptr<types::Hash> Hash;
  CK_OBJECT_HANDLE KeyHandle = 0;
  types::VerificationKey PublicKey;
};

// None, or the active operation.
using Operation = std::variant<std::monostate, FindOperation, DigestOperation, SignOperation, VerifyOperation>;

template <class Op>
inline constexpr SessionOpType kOpType = SessionOpType::kNone;
template <>
inline constexpr SessionOpType kOpType<FindOperation> = SessionOpType::kFind;
template <>
inline constexpr SessionOpType kOpType<DigestOperation> = SessionOpType::kDigest;
template <>
inline constexpr SessionOpType kOpType<SignOperation> = SessionOpType::kSign;
template <>
inline constexpr SessionOpType kOpType<VerifyOperation> = SessionOpType::kVerify;

struct Session {
  CK_SESSION_HANDLE Handle = 0;
  CK_SLOT_ID SlotID = 0;
  bool LoggedIn = false;
  Operation Op;
  // Counts authentication changes; a signature whose remote call spans one
  // is refused.
  std::uint64_t AuthGeneration = 0;

  SessionOpType OperationType() const {
    return std::visit([](const auto& op) { return kOpType<std::decay_t<decltype(op)>>; }, Op);
  }
};

}  // namespace zorv::context
