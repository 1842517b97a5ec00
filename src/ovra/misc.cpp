/*
 * Implements the byte, hex, Base64 and text helpers as free functions without shared state;
 * results are new values and the caller's input stays as it was. The hex decoder and the lenient
 * Base64 decoder stop at the first bad input and return what came before it, whereas decodeStrict
 * rejects the whole text.
 */
#include "ovra/misc.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "assistant/session.h"
#include "common/clock.h"
#include "common/encoding.h"

namespace QV {
namespace Misc {

std::string now() { return zorv::assistant::FormatLocalMillis(zorv::Now()); }

ByteList generateRandom(std::size_t n) {
  ByteList out(n);
  // Skipped for 0 bytes, where data() may be null. A failed call throws, so the zero-filled buffer
  // is not passed off as random bytes.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
  return out;
}

std::string generateRandomBase64(std::size_t n) { return Base64::encode(generateRandom(n)); }

ByteList s2v(std::string_view text) { return ByteList(text.begin(), text.end()); }

ByteList concat(const ByteList& a, const ByteList& b) {
  ByteList out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

ByteList slice(const ByteList& list, long from, long to) {
  long size = static_cast<long>(list.size());
  // The end is settled before the start is compared with it: for 5 bytes, (1, 0) gives bytes 1 to
  // 4 and (5, 0) gives none.
  if (to <= 0 || to > size) to = size;
  if (from < 0) from = 0;
  if (from >= to) return {};
  return ByteList(list.begin() + from, list.begin() + to);
}

std::string bin2hex(const ByteList& bytes) { return zorv::HexUpper(bytes); }

ByteList hex2bin(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ByteList out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would not end.
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so replacing "a" by "aa" turns "aba" into "aabaa" and
    // stops.
    pos += to.size();
  }
  return text;
}

}  // namespace Misc

namespace Base64 {

std::string encode(const std::uint8_t* data, std::size_t length) {
  return zorv::Base64Encode(std::span<const std::uint8_t>(data, length));
}

std::string encode(const ByteList& bytes) { return zorv::Base64Encode(bytes); }

ByteList decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  ByteList out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) break;
    // Bits already written stay in acc and are masked off later. For "TWE=" the values are 19, 22
    // and 4: after 12 bits 1238 >> 4 gives 77, after 18 bits 79236 >> 2 masked gives 97, and the 2
    // bits left at "=" are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<ByteList> decodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto raw = zorv::Base64Decode(text);
  if (!raw) return std::nullopt;
  return *raw;
}

}  // namespace Base64
}  // namespace QV
