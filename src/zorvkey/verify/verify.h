// Local verification of signatures with the public keys of the token's
// objects: the checks of a mechanism, the key read from its attributes, and
// the verdict. Nothing here leaves the process. Failures are P11Errors with
// the code the Context answers.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"
#include "zorvkey/types/attribute.h"
#include "zorvkey/types/hash.h"
#include "zorvkey/types/mechanism.h"
#include "zorvkey/types/public_key.h"
#include "zorvkey/types/signature_algorithms.h"

namespace zorv::verify {

// A mechanism that may verify, its parameter in the form kept for the
// operation, and its row of the signature-algorithm table.
struct Mechanism {
  types::CkMechanism CkMechanism;
  const types::SignatureAlgorithm* Row = nullptr;
};

// The checks VerifyInit makes before it reads the key, in their order.
Result<Mechanism> CheckMechanism(CK_MECHANISM_TYPE type, const types::MechanismParameter& parameter,
                                 CK_ULONG parameter_length);

// The attributes a verification key is read from, in this order.
const std::vector<CK_ATTRIBUTE_TYPE>& KeyAttributes();

struct LoadedKey {
  types::VerificationKey Key;
  CK_KEY_TYPE KeyType = 0;
};
// The checked key from those attributes, as the service answered them.
Result<LoadedKey> KeyFromAttributes(const std::vector<types::Attribute>& attrs);

// The hash that collects the data: a pass-through digest for the raw
// mechanisms and pure EdDSA.
Result<std::unique_ptr<types::Hash>> NewHash(const Mechanism& mechanism);

// The verdict on a signature over m (the finished hash or the data).
Status VerifySignature(const types::CkMechanism& mechanism, const types::VerificationKey& key, const Bytes& m,
                       std::span<const std::uint8_t> signature);

}  // namespace zorv::verify
