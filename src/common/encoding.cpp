/*
 * Converts bytes to and from hexadecimal and Base64, and escapes form text. Both Base64 variants
 * share one encoder and one decoder, which differ by alphabet and by whether padding is used. The
 * decoders give a whole result or nullopt, never a partial one, and empty input decodes to empty
 * bytes.
 */
#include "common/encoding.h"

#include <array>

namespace zorv {
namespace {

std::string Hex(std::span<const std::uint8_t> data, const char* digits) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

// The value 0 to 15, or -1 for a character that is no hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string B64Encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: 4D 61 6E gives 19, 22,
    // 5, 46, which is "TWFu".
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  // A single last byte fills two characters, the second ending in four zero bits: 4D gives 19 and
  // 16, so "TQ", then "==" when padded.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are ready. "TQ==" gives 4D with
// four zero bits left over; "TR==" leaves 0001 and is refused, so a byte string has just one
// accepted spelling per variant.
std::optional<Bytes> B64Decode(std::string_view text, const char* alphabet, bool padded) {
  std::array<int, 256> rev;
  rev.fill(-1);
  // The unsigned cast keeps bytes from 0x80 up as indexes 128 to 255; a plain char may be
  // negative.
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alphabet[k])] = k;

  std::size_t len = text.size();
  std::size_t padding = 0;
  if (padded) {
    if (len % 4 != 0) return std::nullopt;
    // Strips at most two signs. A third stays in the text and fails the table lookup, since "=" is
    // in neither alphabet.
    while (padding < 2 && len > 0 && text[len - 1] == '=') {
      --len;
      ++padding;
    }
  } else if (len % 4 == 1) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Older bits fall off the top of acc, which does no harm: at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, as strict decoders require.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string HexLower(std::span<const std::uint8_t> data) { return Hex(data, "0123456789abcdef"); }
std::string HexUpper(std::span<const std::uint8_t> data) { return Hex(data, "0123456789ABCDEF"); }

std::optional<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    // Both digits are checked before they are combined, because -1 would corrupt the byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string Base64Encode(std::span<const std::uint8_t> data) { return B64Encode(data, kStd, true); }
std::optional<Bytes> Base64Decode(std::string_view text) { return B64Decode(text, kStd, true); }
std::string Base64UrlEncode(std::span<const std::uint8_t> data) { return B64Encode(data, kUrl, false); }
std::optional<Bytes> Base64UrlDecode(std::string_view text) { return B64Decode(text, kUrl, false); }

std::string FormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else if (c == ' ') {
      // A literal "+" takes the branch below and becomes "%2B", so it stays distinct from a blank.
      out.push_back('+');
    } else {
      // Works byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes "%C3%A9".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace zorv
