// SHA-1 and SHA-2 digests of a byte buffer, as bytes or lower-case hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zorv::ferrule {

std::vector<std::uint8_t> sha1(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> sha384(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> sha512(std::span<const std::uint8_t> data);

std::string sha1HexString(std::span<const std::uint8_t> data);
std::string sha256HexString(std::span<const std::uint8_t> data);
std::string sha384HexString(std::span<const std::uint8_t> data);
std::string sha512HexString(std::span<const std::uint8_t> data);

}  // namespace zorv::ferrule
