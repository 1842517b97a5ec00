#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zorv::types {

// A forward iterator over a list of handles. Callers ask HasNext first.
class UintIterator {
 public:
  UintIterator() = default;
  explicit UintIterator(std::vector<std::uint64_t> data) : data_(std::move(data)) {}
  bool HasNext() const { return current_ + 1 < static_cast<std::int64_t>(data_.size()); }
  std::uint64_t Next() { return data_[static_cast<std::size_t>(++current_)]; }

 private:
  std::int64_t current_ = -1;
  std::vector<std::uint64_t> data_;
};

}  // namespace zorv::types
