/*
 * Formats the trace lines of one operation and writes them with the source location stored at
 * construction. An empty op_ or a disabled level returns before the line is built.
 */
#include "zorvkey/context/op_trace.h"

namespace zorv::context {

OpTrace::OpTrace(std::string_view op, SourceLocation where) : op_(op), where_(where) { Entry({}); }

void OpTrace::Entry(const std::string& args) const {
  if (op_.empty() || !log::Enabled(log::Level::kDebug)) return;
  log::Write(log::Level::kDebug, args.empty() ? "[ENTRY] " + op_ : "[ENTRY] " + op_ + ": " + args, where_);
}

void OpTrace::Exit(log::Level level, std::string_view how) const {
  if (op_.empty() || !log::Enabled(level)) return;
  log::Write(level, "[EXIT] " + op_ + ": " + std::string(how), where_);
}

// Hands the error back unchanged, so a caller can log and return in one statement.
Error OpTrace::Fail(std::string_view why, Error error, log::Level level) const {
  Exit(level, why);
  return error;
}

void OpTrace::Done() const { Exit(log::Level::kDebug, "success"); }

void OpTrace::Middle(std::string_view what) const {
  if (op_.empty() || !log::Enabled(log::Level::kDebug)) return;
  log::Write(log::Level::kDebug, "[MIDDLE] " + op_ + ": " + std::string(what), where_);
}

}  // namespace zorv::context
