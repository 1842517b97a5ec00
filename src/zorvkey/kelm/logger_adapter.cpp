/*
 * Turns calls on the Logger interface into lines of the module's own log, each with a level. The
 * plain methods go through Line and those taking a format text through Formatted; both helpers ask
 * log::Enabled before they write.
 */
#include "zorvkey/kelm/logger_adapter.h"

#include "common/source_location.h"
#include "log/log.h"

namespace zorv::kelm {
namespace {

void Line(log::Level level, std::string_view message,
          SourceLocation loc = SourceLocation::current()) {
  if (log::Enabled(level)) log::Write(level, message, loc);
}

void Formatted(log::Level level, std::string_view format, fmt::format_args args,
               SourceLocation loc = SourceLocation::current()) {
  // The level is tested before any formatting, so a line that is switched off costs neither the
  // vformat call nor a string.
  if (!log::Enabled(level)) return;
  std::string message;
  try {
    // The format text is checked only at run time here, so vformat can throw, for example on "{}"
    // with no argument; the catch keeps that error from reaching the code that wanted to log.
    message = fmt::vformat(format, args);
  } catch (const fmt::format_error&) {
    // A broken format text still leaves a trace rather than nothing.
    message = std::string(format);
  }
  log::Write(level, message, loc);
}

}  // namespace

// Fatal lines are logged, never fatal: the host process is not ours to end.
void KELMLoggerAdapter::Debug(std::string_view m) { Line(log::Level::kDebug, m); }
void KELMLoggerAdapter::Debugf(std::string_view f, fmt::format_args a) { Formatted(log::Level::kDebug, f, a); }
void KELMLoggerAdapter::Error(std::string_view m) { Line(log::Level::kError, m); }
void KELMLoggerAdapter::Errorf(std::string_view f, fmt::format_args a) { Formatted(log::Level::kError, f, a); }
void KELMLoggerAdapter::Fatal(std::string_view m) { Line(log::Level::kFatal, m); }
void KELMLoggerAdapter::Fatalf(std::string_view f, fmt::format_args a) { Formatted(log::Level::kFatal, f, a); }
void KELMLoggerAdapter::Info(std::string_view m) { Line(log::Level::kInfo, m); }
void KELMLoggerAdapter::Infof(std::string_view f, fmt::format_args a) { Formatted(log::Level::kInfo, f, a); }
void KELMLoggerAdapter::Trace(std::string_view m) { Line(log::Level::kTrace, m); }
void KELMLoggerAdapter::Tracef(std::string_view f, fmt::format_args a) { Formatted(log::Level::kTrace, f, a); }
void KELMLoggerAdapter::Warn(std::string_view m) { Line(log::Level::kWarning, m); }
void KELMLoggerAdapter::Warnf(std::string_view f, fmt::format_args a) { Formatted(log::Level::kWarning, f, a); }

}  // namespace zorv::kelm
