/*
 * Draws bytes from getrandom, spells them as hexadecimal text for a nonce, and compares such texts
 * without stopping at the first difference.
 */
#include "dialogs/frame/nonce.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace zorv::dialogs {

Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    // A call may deliver fewer bytes than asked for, so the next one fills in from got.
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return bytes;
}

Result<std::string> MakeNonce() {
  auto bytes = RandomBytes(16);
  if (!bytes.ok()) return bytes.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : *bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

bool NonceEquals(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Differing bits pile up in diff, which stays 0 only if each pair of bytes is equal.
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(presented[i]) ^
                                              static_cast<unsigned char>(expected[i])));
  }
  return diff == 0;
}

}  // namespace zorv::dialogs
