// ECDSA signatures as the bridge's callers take them: the X9.62
// ECDSA-Sig-Value DER. PKCS#11 modules answer CKM_ECDSA with r‖s.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorv::ferrule {

// A signature that already is strict DER comes back unchanged; r‖s (two
// halves of equal length) becomes DER; anything else gives nothing.
std::optional<std::vector<std::uint8_t>> ecdsaSignatureAsDer(std::span<const std::uint8_t> signature);

}  // namespace zorv::ferrule
