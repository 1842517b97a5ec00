// A checked public key for local verification.
#pragma once

#include <variant>

#include "common/encoding.h"

namespace zorv::types {

class Curve;

struct RSAVerifyKey {
  Bytes N;  // unsigned big-endian, without leading zero bytes
  Bytes E;
};

struct ECVerifyKey {
  const types::Curve* NamedCurve = nullptr;
  Bytes X;  // unsigned big-endian, curve byte length
  Bytes Y;
};

struct Ed25519VerifyKey {
  Bytes Key;  // 32 bytes
};

using VerificationKey = std::variant<std::monostate, RSAVerifyKey, ECVerifyKey, Ed25519VerifyKey>;

}  // namespace zorv::types
