// ASCII text helpers: trimming, and letters compared or changed without
// regard to case. Bytes outside ASCII are never changed, whatever locale a
// host process has set.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

// The white space of the C locale: blank, tab, line feed, vertical tab,
// form feed and carriage return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// s without the characters of `chars` at either end.
std::string_view Trim(std::string_view s, std::string_view chars);
// s without ASCII white space at either end.
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, kSpace); }

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

// Equal when ASCII letters are folded to one case.
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool StartsWithFoldAscii(std::string_view s, std::string_view prefix);

}  // namespace zorv
