// The debug trace of one Context operation: "[ENTRY] <op>: <arguments>" as
// it starts, "[EXIT] <op>: <how it ended>" on every way out and
// "[MIDDLE] <op>: <what>" before a remote call. The ways out that every
// operation shares (the session checks) are written by the Context's
// session helper; an operation adds only its own.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "common/source_location.h"
#include "log/log.h"

namespace zorv::context {

class OpTrace {
 public:
  // An operation that writes no trace lines.
  static OpTrace Silent() { return OpTrace(); }

  explicit OpTrace(std::string_view op, SourceLocation where = SourceLocation::current());
  template <class... Args>
  OpTrace(std::string_view op, log::Fmt<std::type_identity_t<Args>...> args, Args&&... values)
      : op_(op), where_(args.loc) {
    Entry(fmt::format(args.fmt, std::forward<Args>(values)...));
  }

  // "[EXIT] <op>: <why>" and the error to answer.
  Error Fail(std::string_view why, Error error, log::Level level = log::Level::kDebug) const;
  // "[EXIT] <op>: success" or "[EXIT] <op>: success, <detail>".
  void Done() const;
  template <class... Args>
  void Done(log::Fmt<std::type_identity_t<Args>...> detail, Args&&... values) const {
    Exit(log::Level::kDebug, "success, " + fmt::format(detail.fmt, std::forward<Args>(values)...));
  }
  void Middle(std::string_view what) const;

 private:
  OpTrace() = default;
  void Entry(const std::string& args) const;
  void Exit(log::Level level, std::string_view how) const;

  std::string op_;  // empty: silent
  SourceLocation where_;
};

}  // namespace zorv::context
