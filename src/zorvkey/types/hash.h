// Incremental hash objects: the digests the module computes locally, and
// the pass-through digest that hands its data back unchanged.
#pragma once

#include <memory>
#include <span>

#include "common/encoding.h"
#include "common/result.h"

namespace zorv::types {

class Hash {
 public:
  virtual ~Hash() = default;
  // Appends data; returns the number of bytes taken.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  // The prefix followed by the value so far; the state is kept.
  virtual Bytes Sum(std::span<const std::uint8_t> prefix = {}) const = 0;
  virtual void Reset() = 0;
  virtual std::size_t Size() const = 0;
  virtual std::size_t BlockSize() const = 0;
};

// Hashes are named by these numbers throughout the module; 1, 2, 8 and 9
// name no hash.
enum class HashId : int {
  kNone = 0,  // the pass-through digest
  kSHA1 = 3,
  kSHA224 = 4,
  kSHA256 = 5,
  kSHA384 = 6,
  kSHA512 = 7,
  kSHA3_224 = 10,
  kSHA3_256 = 11,
  kSHA3_384 = 12,
  kSHA3_512 = 13,
};

// A fresh hash object for an identifier; nullptr for a number that names no
// hash, or when OpenSSL cannot provide the digest.
std::unique_ptr<Hash> NewHash(HashId id);

// A new, empty pass-through digest: Sum hands back the data written so far
// in place of a hash value, and Size is the number of bytes written.
std::unique_ptr<Hash> NoopHash();

}  // namespace zorv::types
