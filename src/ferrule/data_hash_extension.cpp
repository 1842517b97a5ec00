/*
 * Computes each digest in one call to OpenSSL through a single helper, which the byte functions
 * select by algorithm name and the hex functions reach through the byte functions. No state is
 * kept between calls, and failure ends the process instead of returning an error.
 */
#include "ferrule/data_hash_extension.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "common/encoding.h"
#include "common/ossl.h"

namespace zorv::ferrule {
namespace {

std::vector<std::uint8_t> digest(const char* name, std::span<const std::uint8_t> data) {
  // The buffer has room for the largest digest OpenSSL supports; length then tells how much of it
  // was filled.
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  // Our own library context: a host's OpenSSL configuration never takes part.
  if (EVP_Q_digest(ossl::LibCtx(), name, nullptr, data.data(), data.size(), out, &length) != 1) {
    // The default provider always has these four; without it nothing works.
    std::abort();
  }
  // Only the filled part is copied: 20 bytes for SHA-1 and 32, 48 or 64 for the others, so the hex
  // forms have twice as many characters.
  return std::vector<std::uint8_t>(out, out + length);
}

}  // namespace

std::vector<std::uint8_t> sha1(std::span<const std::uint8_t> data) { return digest("SHA1", data); }
std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data) { return digest("SHA256", data); }
std::vector<std::uint8_t> sha384(std::span<const std::uint8_t> data) { return digest("SHA384", data); }
std::vector<std::uint8_t> sha512(std::span<const std::uint8_t> data) { return digest("SHA512", data); }

std::string sha1HexString(std::span<const std::uint8_t> data) { return HexLower(sha1(data)); }
std::string sha256HexString(std::span<const std::uint8_t> data) { return HexLower(sha256(data)); }
std::string sha384HexString(std::span<const std::uint8_t> data) { return HexLower(sha384(data)); }
std::string sha512HexString(std::span<const std::uint8_t> data) { return HexLower(sha512(data)); }

}  // namespace zorv::ferrule
