// Object identifiers, as sequences of arcs.
#pragma once

#include "der/der.h"

namespace zorv::types {

using der::Oid;
using der::OidDer;
using der::OidText;

// Compare whole sequences, not final arcs: P-256 and brainpoolP256r1 both end in 7. P-192 and
// P-256 share one root, the other three NIST curves another.
inline const Oid OIDNamedCurveP224 = {1, 3, 132, 0, 33};
inline const Oid OIDNamedCurveP256 = {1, 2, 840, 10045, 3, 1, 7};
inline const Oid OIDNamedCurveP384 = {1, 3, 132, 0, 34};
inline const Oid OIDNamedCurveP521 = {1, 3, 132, 0, 35};
inline const Oid OIDNamedCurveP192 = {1, 2, 840, 10045, 3, 1, 1};
// At each size the t1 curve takes the arc after r1, 7 and 8 for 256 bits. Their parameters differ,
// so the two are not interchangeable.
inline const Oid OIDNamedCurveBrainpoolP256r1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 7};
inline const Oid OIDNamedCurveBrainpoolP256t1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 8};
inline const Oid OIDNamedCurveBrainpoolP384r1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 11};
inline const Oid OIDNamedCurveBrainpoolP384t1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 12};
inline const Oid OIDNamedCurveBrainpoolP512r1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 13};
inline const Oid OIDNamedCurveBrainpoolP512t1 = {1, 3, 36, 3, 3, 2, 8, 1, 1, 14};

inline const Oid OIDPublicKeyRSA = {1, 2, 840, 113549, 1, 1, 1};
// Names an elliptic-curve key without its curve; the curve identifier travels separately, as the
// algorithm's parameter.
inline const Oid OIDPublicKeyECDSA = {1, 2, 840, 10045, 2, 1};
inline const Oid OIDPublicKeyEd25519 = {1, 3, 101, 112};

inline const Oid OIDSignatureSHA1WithRSA = {1, 2, 840, 113549, 1, 1, 5};
inline const Oid OIDSignatureSHA256WithRSA = {1, 2, 840, 113549, 1, 1, 11};
inline const Oid OIDSignatureSHA384WithRSA = {1, 2, 840, 113549, 1, 1, 12};
inline const Oid OIDSignatureSHA512WithRSA = {1, 2, 840, 113549, 1, 1, 13};
// One identifier serves RSA-PSS with whatever hash, because the hash is stated in the parameters.
// Several table rows therefore share it, and it cannot identify a row.
inline const Oid OIDSignatureRSAPSS = {1, 2, 840, 113549, 1, 1, 10};
inline const Oid OIDSignatureECDSAWithSHA1 = {1, 2, 840, 10045, 4, 1};
inline const Oid OIDSignatureECDSAWithSHA256 = {1, 2, 840, 10045, 4, 3, 2};
inline const Oid OIDSignatureECDSAWithSHA384 = {1, 2, 840, 10045, 4, 3, 3};
inline const Oid OIDSignatureECDSAWithSHA512 = {1, 2, 840, 10045, 4, 3, 4};
// Ed25519 names the key and the signature with the same arcs.
inline const Oid OIDSignatureEDDSAWithSHA512 = {1, 3, 101, 112};

inline const Oid OIDSHA1 = {1, 3, 14, 3, 2, 26};
// SHA-224 comes after SHA-512 in arc order, 4 against 3. The leading 2.16 encodes as 2 * 40 + 16 =
// 96, or 0x60.
inline const Oid OIDSHA224 = {2, 16, 840, 1, 101, 3, 4, 2, 4};
inline const Oid OIDSHA256 = {2, 16, 840, 1, 101, 3, 4, 2, 1};
inline const Oid OIDSHA384 = {2, 16, 840, 1, 101, 3, 4, 2, 2};
inline const Oid OIDSHA512 = {2, 16, 840, 1, 101, 3, 4, 2, 3};
inline const Oid OIDSHA3_224 = {2, 16, 840, 1, 101, 3, 4, 2, 7};
inline const Oid OIDSHA3_256 = {2, 16, 840, 1, 101, 3, 4, 2, 8};
inline const Oid OIDSHA3_384 = {2, 16, 840, 1, 101, 3, 4, 2, 9};
inline const Oid OIDSHA3_512 = {2, 16, 840, 1, 101, 3, 4, 2, 10};

inline const Oid OIDMGF1 = {1, 2, 840, 113549, 1, 1, 8};

}  // namespace zorv::types
