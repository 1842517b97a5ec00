// Mechanisms: the table the token announces, and the record that carries a
// host's mechanism with its parameter to the signing and verifying code.
#pragma once

#include <map>
#include <variant>

#include "common/encoding.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::types {

struct MechanismInfo {
  CK_ULONG MinKeySize = 0;
  CK_ULONG MaxKeySize = 0;
  CK_FLAGS Flags = 0;
  bool operator==(const MechanismInfo&) const = default;
};

struct Mechanism {
  CK_MECHANISM_TYPE P11Mechanism = 0;
  MechanismInfo Info;
};

// The 31 announced mechanisms. Built at load, never changed.
const std::map<CK_MECHANISM_TYPE, Mechanism>& Mechanisms();

// The content of CK_RSA_PKCS_PSS_PARAMS.
struct PSSParams {
  CK_MECHANISM_TYPE HashAlg = 0;
  CK_RSA_PKCS_MGF_TYPE MGF = 0;
  CK_ULONG SaltLength = 0;
  bool operator==(const PSSParams&) const = default;
};

// The parameter of CKM_EDDSA.
struct EddsaParams {
  bool PhFlag = false;
  Bytes ContextData;
  bool operator==(const EddsaParams&) const = default;
};

using MechanismParameter = std::variant<std::monostate, PSSParams, EddsaParams>;

struct CkMechanism {
  CK_MECHANISM_TYPE Mechanism = 0;
  MechanismParameter Parameter;
  CK_ULONG ParameterLen = 0;
};

}  // namespace zorv::types
