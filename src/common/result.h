// Result<T>: a value or an Error. Status: success or an Error.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "common/error.h"

namespace zorv {

// Success is the empty optional, so a default-constructed Status is ok and only a failure carries
// an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call only when ok() is false: dereferencing the empty optional is undefined behaviour.
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

inline Status Ok() { return {}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // The alternative is picked by index, not by type, and ok() tests that same index.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT
  // Lets a function that returns Result pass on a failed Status; a successful one has no Error to
  // copy.
  Result(const Status& s) : v_(std::in_place_index<1>, s.error()) {}  // NOLINT: only for failures

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // On a failed Result, std::get throws std::bad_variant_access; check ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Moves the value out but keeps the index, so ok() stays true afterwards.
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zorv
