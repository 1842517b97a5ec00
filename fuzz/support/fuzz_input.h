// Reading a fuzz input front to back. Past its end every read gives zeros
// or nothing, so that any byte string decodes to something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "log/log.h"

namespace zorv::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }

  std::uint8_t Byte() { return Empty() ? 0 : data_[pos_++]; }

  // Little-endian base-128, at most ten bytes.
  std::uint64_t Varint() {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 64 && !Empty(); shift += 7) {
      std::uint8_t b = Byte();
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  }

  // Up to n bytes; fewer at the end of the input.
  Bytes Take(std::size_t n) {
    std::size_t k = n < size_ - Pos() ? n : size_ - Pos();
    Bytes out(data_ + Pos(), data_ + Pos() + k);
    pos_ += k;
    return out;
  }

  // A length-prefixed byte string.
  Bytes Chunk() { return Take(static_cast<std::size_t>(Varint())); }
  std::string Text() { return ToString(Chunk()); }

  // Everything not read yet.
  std::string_view Rest() {
    std::string_view out(reinterpret_cast<const char*>(data_) + Pos(), size_ - Pos());
    pos_ = size_;
    return out;
  }

 private:
  std::size_t Pos() const { return pos_ < size_ ? pos_ : size_; }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A heap block of exactly n bytes, so that the sanitizer sees any access
// past the length a pointer was handed out with.
class Block {
 public:
  explicit Block(std::size_t n, std::uint8_t fill = 0xA5) : n_(n), p_(new std::uint8_t[n]) {
    for (std::size_t i = 0; i < n; ++i) p_[i] = fill;
  }
  explicit Block(const Bytes& content) : Block(content.size()) {
    for (std::size_t i = 0; i < n_; ++i) p_[i] = content[i];
  }
  std::uint8_t* data() const { return p_.get(); }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_;
  std::unique_ptr<std::uint8_t[]> p_;
};

// Logging into nothing, at the most verbose level unless a target asks
// for less: the formatting of every line still runs on the fuzzed values.
class DiscardSink : public log::Sink {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

inline void LogEverythingNowhere(log::Level level = log::Level::kTrace) {
  log::Configure(level, std::make_shared<DiscardSink>());
}

}  // namespace zorv::fuzz
