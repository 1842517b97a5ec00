// The verdict, by the kind of key.
#include "zorvkey/verify/verify.h"

#include "zorvkey/verify/internal.h"

namespace zorv::verify {

// The key's type alone picks the family. The mechanism matters further only for RSA, and for
// Ed25519 just through its parameter; ECDSA sees neither.
Status VerifySignature(const types::CkMechanism& mechanism, const types::VerificationKey& key, const Bytes& m,
                       ByteView signature) {
  if (const auto* rsa = std::get_if<types::RSAVerifyKey>(&key)) return verifyRSA(mechanism, *rsa, m, signature);
  if (const auto* ec = std::get_if<types::ECVerifyKey>(&key)) return verifyECDSA(*ec, m, signature);
  if (const auto* ed = std::get_if<types::Ed25519VerifyKey>(&key)) {
    return verifyEd25519(mechanism.Parameter, *ed, m, signature);
  }
  // Reached only when the key holds none of the three types above.
  return KeyTypeInconsistentErr;
}

}  // namespace zorv::verify
