// Error values carried upwards through the module.
//
// An error reads as its own text; a wrapping error reads as its own text,
// ": ", then its cause's text, and keeps the cause attached so that callers
// can still test for it. Kinds are compared by identity, like sentinel
// errors: each kind is one static ErrorKind object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorv {

struct ErrorKind {
  std::string_view name;
};

// A kind for errors that need no kind of their own.
inline constexpr ErrorKind kPlainError{"error"};

class Error {
 public:
  // A leaf error with the given text.
  explicit Error(std::string text, const ErrorKind& kind = kPlainError, std::int64_t code = 0,
                 std::string payload = {});

  // "text: cause", with the cause attached.
  static Error Wrap(std::string text, const Error& cause);
  // An error of a given kind whose own text already quotes the cause; the
  // cause stays reachable but is not repeated in the message.
  static Error WithHiddenCause(std::string text, const Error& cause, const ErrorKind& kind,
                               std::int64_t code = 0, std::string payload = {});

  // The whole message, causes included.
  std::string Message() const;
  // The message with every cause on its own line, outermost first (the
  // detailed form used in debug lines).
  std::string Detailed() const;

  const std::string& Text() const;
  const ErrorKind& Kind() const;
  std::int64_t Code() const;
  const std::string& Payload() const;
  // The attached cause, or nullptr.
  const Error* Cause() const;

  bool IsKind(const ErrorKind& kind) const { return &Kind() == &kind; }
  // This error or one of its causes, of the given kind; nullptr if none.
  const Error* Find(const ErrorKind& kind) const;
  bool Has(const ErrorKind& kind) const { return Find(kind) != nullptr; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace zorv
