// The module's process-wide levelled logger.
//
// Every line carries the time (UTC, to the second), the level, the message
// and the fields "executable", "func" and "pid". Nothing is written until
// the logger has been configured: calls made before that do no harm.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"
#include "common/result.h"
#include "common/source_location.h"

namespace zorv::log {

// From most to least severe.
enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view LevelName(Level level);

// Where finished lines go; Write is called once per line, under the
// logger's lock.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view line) = 0;
};

// Installs threshold, output and the standard fields. executable and pid
// are taken from the process when left empty; a null sink discards.
void Configure(Level threshold, std::shared_ptr<Sink> sink, std::string executable = {},
               std::string pid = {});
// Back to the unconfigured state (used in a forked child before it sets
// itself up again).
void Reset();

bool Enabled(Level level);

// Formats one line exactly as written (without the line break); exposed
// for tests.
std::string FormatLine(Level level, std::string_view message, std::string_view func,
                       std::int64_t unix_seconds);
// The "func" field for a call site.
std::string FuncField(const SourceLocation& loc);
// Double-quoted with backslash escapes, as every value of a line is.
std::string Quote(std::string_view s);
// Text that came from outside (a reply body), shortened for a log line or
// an error text: at most kMaxExcerpt bytes of it, then how much was left
// out. A peer that answers megabytes must not fill the disk through the log.
inline constexpr std::size_t kMaxExcerpt = 4096;
std::string Excerpt(std::string_view text, std::size_t max = kMaxExcerpt);

void Write(Level level, std::string_view message, const SourceLocation& loc);

// A format string that also records where it was written.
template <class... Args>
struct Fmt {
  template <class S>
  consteval Fmt(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  SourceLocation loc;
};

template <class... Args>
void Logf(Level level, const Fmt<std::type_identity_t<Args>...>& f, Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}

template <class... Args>
void Tracef(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kTrace, f, std::forward<Args>(args)...);
}
template <class... Args>
void Debugf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kDebug, f, std::forward<Args>(args)...);
}
template <class... Args>
void Infof(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kInfo, f, std::forward<Args>(args)...);
}
template <class... Args>
void Warnf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kWarning, f, std::forward<Args>(args)...);
}
template <class... Args>
void Errorf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::kError, f, std::forward<Args>(args)...);
}

namespace detail {

// One value of a message, formatted only when the line is written. It
// points at the caller's argument, which lives until the call returns.
struct Operand {
  const void* value;
  void (*append)(std::string& out, const void* value);
  bool is_text;
};

template <class T>
void AppendOperand(std::string& out, const void* value) {
  fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(value));
}

template <class T>
Operand MakeOperand(const T& value) {
  return Operand{&value, &AppendOperand<T>, std::is_convertible_v<const T&, std::string_view>};
}

// Values side by side; a blank only between two values that are not text.
std::string JoinOperands(std::initializer_list<Operand> operands);

}  // namespace detail

// The first value of a message, and where the call was written. Debug,
// Info, Warn and Error join their values into the message.
struct First {
  template <class T>
  First(const T& value, SourceLocation l = SourceLocation::current())  // NOLINT
      : operand(detail::MakeOperand(value)), loc(l) {}
  detail::Operand operand;
  SourceLocation loc;
};

template <class... Rest>
void Log(Level level, const First& first, const Rest&... rest) {
  if (!Enabled(level)) return;
  Write(level, detail::JoinOperands({first.operand, detail::MakeOperand(rest)...}), first.loc);
}

template <class... Rest>
void Debug(First first, const Rest&... rest) {
  Log(Level::kDebug, first, rest...);
}
template <class... Rest>
void Info(First first, const Rest&... rest) {
  Log(Level::kInfo, first, rest...);
}
template <class... Rest>
void Warn(First first, const Rest&... rest) {
  Log(Level::kWarning, first, rest...);
}
template <class... Rest>
void Error(First first, const Rest&... rest) {
  Log(Level::kError, first, rest...);
}

}  // namespace zorv::log

// Errors print as their whole message wherever a line formats them.
template <>
struct fmt::formatter<zorv::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zorv::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
