// Passes the local-assistant client's log lines to the module's logger.
#pragma once

#include "zorvkey/kelm/logger.h"

namespace zorv::kelm {

// Has no fields: each method passes its text on at the matching level, with Warn going to
// kWarning. It takes effect once given to SetLogger as a shared_ptr; until then GetLogger keeps
// returning the logger installed before.
class KELMLoggerAdapter final : public Logger {
 public:
  void Debug(std::string_view message) override;
  void Debugf(std::string_view format, fmt::format_args args) override;
  void Error(std::string_view message) override;
  void Errorf(std::string_view format, fmt::format_args args) override;
  void Fatal(std::string_view message) override;
  void Fatalf(std::string_view format, fmt::format_args args) override;
  void Info(std::string_view message) override;
  void Infof(std::string_view format, fmt::format_args args) override;
  void Trace(std::string_view message) override;
  void Tracef(std::string_view format, fmt::format_args args) override;
  void Warn(std::string_view message) override;
  void Warnf(std::string_view format, fmt::format_args args) override;
};

}  // namespace zorv::kelm
