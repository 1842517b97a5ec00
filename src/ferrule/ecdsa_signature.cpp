#include "ferrule/ecdsa_signature.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>

#include <cstring>
#include <memory>

namespace zorv::ferrule {
namespace {

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;

std::optional<std::vector<std::uint8_t>> encode(const ECDSA_SIG* sig) {
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  if (n <= 0 || der == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// DER that parses completely and encodes back to the same bytes.
bool isStrictDer(std::span<const std::uint8_t> signature) {
  if (signature.empty() || signature[0] != 0x30) return false;
  const unsigned char* p = signature.data();
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size())));
  if (!sig || p != signature.data() + signature.size()) return false;
  auto again = encode(sig.get());
  return again && again->size() == signature.size() &&
         std::memcmp(again->data(), signature.data(), signature.size()) == 0;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ecdsaSignatureAsDer(std::span<const std::uint8_t> signature) {
  if (isStrictDer(signature)) return std::vector<std::uint8_t>(signature.begin(), signature.end());
  if (signature.empty() || signature.size() % 2 != 0) return std::nullopt;
  const int half = static_cast<int>(signature.size() / 2);
  BIGNUM* r = BN_bin2bn(signature.data(), half, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + half, half, nullptr);
  Sig sig(ECDSA_SIG_new());
  if (r == nullptr || s == nullptr || !sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  return encode(sig.get());
}

}  // namespace zorv::ferrule
