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

}  // namespace zorv::types
