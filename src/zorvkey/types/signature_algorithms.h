// The signature mechanisms the module accepts, with their key and hash
// algorithms, so that signing and local verification draw every algorithm
// fact from one place. All records are built once, shared and read-only;
// the lookups hand out pointers to them, never copies.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>

#include "common/encoding.h"
#include "zorvkey/types/hash.h"
#include "zorvkey/types/mechanism.h"
#include "zorvkey/types/oids.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::types {

struct KeyAlgorithm {
  std::string Name;
  CK_KEY_TYPE KeyType = 0;
  Oid OID;  // the public-key algorithm
  bool operator==(const KeyAlgorithm&) const = default;
};

struct HashAlgorithm {
  HashId Hash = HashId::kNone;
  std::string Name;  // "NONE" for the record of the raw mechanisms
  CK_MECHANISM_TYPE Mechanism = 0;  // the digest mechanism
  Oid OID;
  // The DER DigestInfo header in front of the value in an RSA PKCS#1 v1.5
  // signature.
  Bytes DigestInfoPrefix;

  // A fresh hash object: the pass-through digest for "NONE".
  std::unique_ptr<types::Hash> New() const;
  bool operator==(const HashAlgorithm&) const = default;
};

struct MGFAlgorithm {
  std::string Name;
  Oid HashOID;  // the hash MGF1 runs on, not id-mgf1 itself
  bool operator==(const MGFAlgorithm&) const = default;
};

struct SignatureAlgorithm {
  std::string Name;           // short name, "SHA256-RSA"
  std::string AlgorithmName;  // "SHA256withRSA"
  CK_MECHANISM_TYPE Mechanism = 0;
  Oid OID;  // empty where the signing platform needs none
  types::KeyAlgorithm KeyAlgorithm;
  types::HashAlgorithm HashAlgorithm;  // a copy, or the NONE record
  bool operator==(const SignatureAlgorithm&) const = default;
};

// Hash identifier to DigestInfo prefix, for the nine hashes.
const std::map<HashId, Bytes>& RSAv15HashPrefixes();

// The shared records.
const KeyAlgorithm& RSA();
const KeyAlgorithm& ECDSA();
const KeyAlgorithm& EDDSA();

const HashAlgorithm& SHA1();
const HashAlgorithm& SHA224();
const HashAlgorithm& SHA256();
const HashAlgorithm& SHA384();
const HashAlgorithm& SHA512();
const HashAlgorithm& SHA3_224();
const HashAlgorithm& SHA3_256();
const HashAlgorithm& SHA3_384();
const HashAlgorithm& SHA3_512();

const MGFAlgorithm& MGF1_SHA1();
const MGFAlgorithm& MGF1_SHA256();
const MGFAlgorithm& MGF1_SHA384();
const MGFAlgorithm& MGF1_SHA512();

// All rows in table order; CKM_EDDSA has two (pure, then prehashed).
std::span<const SignatureAlgorithm> SignatureAlgorithms();

// The row for a mechanism, or nullptr. The parameter only matters for
// CKM_EDDSA, where EddsaParams with PhFlag set selects prehashed Ed25519;
// the length is never consulted.
const SignatureAlgorithm* SigAlgFromPKCS11Mechanism(CK_MECHANISM_TYPE mechanism,
                                                    const MechanismParameter& parameter,
                                                    CK_ULONG parameterLength);
// The hash for one of the nine digest mechanisms, or nullptr.
const HashAlgorithm* HashAlgFromPKCS11Mechanism(CK_MECHANISM_TYPE mechanism);
// The hash for a CKG_MGF1_* code (1 to 9), or nullptr.
const HashAlgorithm* HashAlgFromPKCS11MGFParameter(CK_RSA_PKCS_MGF_TYPE mgf);
// The MGF1 record for codes 1 to 4 only, or nullptr.
const MGFAlgorithm* MGFAlgFromPKCS11MGF(CK_RSA_PKCS_MGF_TYPE mgf);

}  // namespace zorv::types
