/*
 * Builds error chains from immutable nodes held by shared pointers. Copying an Error shares its
 * node, and wrapping makes a new node that holds the cause, so existing errors never change.
 * Message, Detailed and Find walk that chain from the outermost error inwards.
 */
#include "common/error.h"

#include <optional>

namespace zorv {

struct Error::Node {
  std::string text;
  // Kept as an address and compared by it, so the ErrorKind object must outlive the errors that
  // use it.
  const ErrorKind* kind;
  std::int64_t code;
  std::string payload;
  std::optional<Error> cause;
  bool cause_in_text;
};

Error::Error(std::string text, const ErrorKind& kind, std::int64_t code, std::string payload)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), &kind, code, std::move(payload), std::nullopt, false})) {}

Error Error::Wrap(std::string text, const Error& cause) {
  // The wrapper is a plain error with code 0; the cause's kind and code are reached through Find
  // or Cause.
  return Error(std::make_shared<const Node>(
      Node{std::move(text), &kPlainError, 0, {}, cause, false}));
}

Error Error::WithHiddenCause(std::string text, const Error& cause, const ErrorKind& kind,
                             std::int64_t code, std::string payload) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), &kind, code, std::move(payload), cause, true}));
}

std::string Error::Message() const {
  std::string out = node_->text;
  const Node* n = node_.get();
  // Stops at a node whose text already quotes its cause, which would otherwise appear twice.
  while (n->cause && !n->cause_in_text) {
    n = n->cause->node_.get();
    out += ": ";
    out += n->text;
  }
  return out;
}

std::string Error::Detailed() const {
  std::string out = Message();
  for (const Error* c = Cause(); c != nullptr; c = c->Cause()) {
    out += "\n  caused by: ";
    out += c->Message();
  }
  return out;
}

const std::string& Error::Text() const { return node_->text; }
const ErrorKind& Error::Kind() const { return *node_->kind; }
std::int64_t Error::Code() const { return node_->code; }
const std::string& Error::Payload() const { return node_->payload; }
// Points into the node, so it stays valid only while some Error still holds that node.
const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

const Error* Error::Find(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->IsKind(kind)) return e;
  }
  return nullptr;
}

}  // namespace zorv
