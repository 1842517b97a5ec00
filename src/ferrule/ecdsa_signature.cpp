#include "ferrule/ecdsa_signature.h"

#include <algorithm>

#include "der/der.h"

namespace zorv::ferrule {
namespace {

// An ECDSA-Sig-Value that fills the input and is written exactly as DER
// writes it: definite minimal lengths, r and s non-negative and without
// superfluous leading bytes.
bool isStrictDer(der::ByteView signature) {
  auto body = der::ReadWhole(signature, der::kSequence, "SEQUENCE");
  if (!body) return false;
  der::ByteView rest = *body;
  Bytes r, s;
  for (Bytes* value : {&r, &s}) {
    auto content = der::ReadExpected(rest, der::kInteger, "INTEGER");
    if (!content) return false;
    auto magnitude = der::UnsignedIntegerValue(*content, "value");
    if (!magnitude) return false;
    *value = der::UnsignedInteger(*magnitude);
  }
  if (!rest.empty()) return false;
  const Bytes again = der::Sequence({r, s});
  return std::equal(again.begin(), again.end(), signature.begin(), signature.end());
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ecdsaSignatureAsDer(std::span<const std::uint8_t> signature) {
  if (isStrictDer(signature)) return std::vector<std::uint8_t>(signature.begin(), signature.end());
  auto der = der::EcdsaRawToSig(signature);
  if (!der) return std::nullopt;
  return std::move(*der);
}

}  // namespace zorv::ferrule
