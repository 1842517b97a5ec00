// Byte and text helpers of the assistant client, the token extension and
// the host program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QV {

using ByteList = std::vector<std::uint8_t>;

namespace Misc {

// Local time "%Y-%m-%d %H:%M:%S.mmm".
std::string now();
// From the system's random source.
ByteList generateRandom(std::size_t n);
std::string generateRandomBase64(std::size_t n);
ByteList s2v(std::string_view text);
ByteList concat(const ByteList& a, const ByteList& b);
// Bytes [from, to); a `to` of 0 or less means the end; clamped to the list.
ByteList slice(const ByteList& list, long from, long to);
// Two upper-case hex digits per byte.
std::string bin2hex(const ByteList& bytes);
// Pairs of hex digits (either case); a last unpaired digit is ignored. A
// pair that is not hex ends the output.
ByteList hex2bin(std::string_view text);
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace Misc

namespace Base64 {

// Standard alphabet, padded, no line breaks.
std::string encode(const std::uint8_t* data, std::size_t length);
std::string encode(const ByteList& bytes);
// Reads up to the first "=" or character outside the alphabet.
ByteList decode(std::string_view text);
// The whole text must be standard, padded Base64; anything else is nullopt.
std::optional<ByteList> decodeStrict(std::string_view text);

}  // namespace Base64

namespace utl {
using Misc::bin2hex;
using Misc::hex2bin;
}  // namespace utl

}  // namespace QV
