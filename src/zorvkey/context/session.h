// One open session and the state of the one operation it may have active.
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

namespace zorv::context {

enum class SessionOpType : unsigned { kNone = 0, kFind = 1, kDigest = 4, kSign = 5, kVerify = 6 };

struct FindOperation {
  CK_SESSION_HANDLE SessionHandle = 0;
  types::UintIterator Iterator;
};

struct SignOperation {
  types::CkMechanism CkMechanism;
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

struct DigestOperation {
  types::CkMechanism CkMechanism;
  std::unique_ptr<types::Hash> Hash;
  Bytes Digest;
};

struct Session {
  CK_SESSION_HANDLE Handle = 0;
  CK_SLOT_ID SlotID = 0;
  bool LoggedIn = false;
  SessionOpType Operation = SessionOpType::kNone;
  FindOperation FindOp;
  SignOperation SignOp;
  VerifyOperation VerifyOp;
  DigestOperation DigestOp;
  std::uint64_t AuthGeneration = 0;
};

}  // namespace zorv::context
