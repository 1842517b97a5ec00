// Byte strings and their text forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Lower-case hexadecimal without separators.
std::string HexLower(std::span<const std::uint8_t> data);
std::string HexUpper(std::span<const std::uint8_t> data);
// Accepts either case; nullopt for odd lengths or non-hex characters.
std::optional<Bytes> HexDecode(std::string_view text);

// Standard alphabet with padding.
std::string Base64Encode(std::span<const std::uint8_t> data);
std::optional<Bytes> Base64Decode(std::string_view text);
// URL-safe alphabet without padding; text carrying "=" is refused.
std::string Base64UrlEncode(std::span<const std::uint8_t> data);
std::optional<Bytes> Base64UrlDecode(std::string_view text);

// Form encoding (application/x-www-form-urlencoded): unreserved ASCII as
// is, blanks as "+", every other byte as "%XX".
std::string FormEscape(std::string_view text);

}  // namespace zorv
