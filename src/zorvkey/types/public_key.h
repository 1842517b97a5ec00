// A checked public key for local verification.
#pragma once

#include <variant>

#include "common/encoding.h"

namespace zorv::types {

class Curve;

struct RSAPublicKey {
  Bytes N;  // unsigned big-endian
  Bytes E;
};

struct ECPublicKey {
  const types::Curve* NamedCurve = nullptr;
  Bytes X;  // unsigned big-endian, curve byte length
  Bytes Y;
};

struct Ed25519PublicKey {
  Bytes Key;  // 32 bytes
};

using PublicKey = std::variant<std::monostate, RSAPublicKey, ECPublicKey, Ed25519PublicKey>;

}  // namespace zorv::types
