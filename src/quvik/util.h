// Small text helpers of quvik.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace QV::utl {

// The pieces between delimiter characters, as reading lines with that
// delimiter gives them: empty pieces count, except one after a final
// delimiter ("a:" gives one piece, ":b" two).
[[nodiscard]] std::vector<std::string> split(std::string_view text, char delimiter);

// Removes every character of the set from the end, then from the start.
[[nodiscard]] std::string trim(std::string_view text, std::string_view characters);

// Every pair of characters becomes "%" and the pair: "0A1B" -> "%0A%1B".
[[nodiscard]] std::string esc(std::string_view text);

// Percent-encodes every byte that is not an unreserved URI character
// (RFC 3986), as attribute values of a pkcs11: URI (RFC 7512) want it.
[[nodiscard]] std::string percentEncode(std::string_view text);

// True for a non-empty run of hexadecimal digit pairs.
[[nodiscard]] bool isHexPairs(std::string_view text);

// A JSON string body: b t n f r, the double quote, the slash and the
// backslash escaped with a backslash; other control bytes and bytes that
// are not part of a well-formed UTF-8 sequence as \u00XX; valid UTF-8 as is.
[[nodiscard]] std::string escapeString(std::string_view text);

// The whole file, binary bytes included; empty when the path is empty, the
// file cannot be opened or read, or it is empty.
[[nodiscard]] std::string readFileAsString(const std::string& path);

// printf-style formatting into at most `limit` characters.
[[nodiscard]] std::string vformat(std::size_t limit, const char* format, std::va_list args);
[[nodiscard]] std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Standard base64 with padding and no line breaks.
[[nodiscard]] std::string base64_encode(const unsigned char* bytes, std::size_t length);

[[nodiscard]] std::string toLower(std::string_view text);
[[nodiscard]] std::string toUpper(std::string_view text);

}  // namespace QV::utl
