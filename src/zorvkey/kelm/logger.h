// The logging interface of the local-assistant client and its one slot.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace zorv::kelm {

// The operations of a logger of this library. The *f operations take a fmt
// format text and its arguments.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message) = 0;
  virtual void Debugf(std::string_view format, fmt::format_args args) = 0;
  virtual void Error(std::string_view message) = 0;
  virtual void Errorf(std::string_view format, fmt::format_args args) = 0;
  virtual void Fatal(std::string_view message) = 0;
  virtual void Fatalf(std::string_view format, fmt::format_args args) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Infof(std::string_view format, fmt::format_args args) = 0;
  virtual void Trace(std::string_view message) = 0;
  virtual void Tracef(std::string_view format, fmt::format_args args) = 0;
  virtual void Warn(std::string_view message) = 0;
  virtual void Warnf(std::string_view format, fmt::format_args args) = 0;
};

// Discards everything; the library's logger until SetLogger installs one.
class nopLogger : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Debugf(std::string_view, fmt::format_args) override {}
  void Error(std::string_view) override {}
  void Errorf(std::string_view, fmt::format_args) override {}
  void Fatal(std::string_view) override {}
  void Fatalf(std::string_view, fmt::format_args) override {}
  void Info(std::string_view) override {}
  void Infof(std::string_view, fmt::format_args) override {}
  void Trace(std::string_view) override {}
  void Tracef(std::string_view, fmt::format_args) override {}
  void Warn(std::string_view) override {}
  void Warnf(std::string_view, fmt::format_args) override {}
};

// Installs the library's logger; nullptr installs a nopLogger.
void SetLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> GetLogger();

namespace detail {
template <class... Args>
std::string_view FormatText(const fmt::format_string<Args...>& format) {
  fmt::string_view text = format;
  return {text.data(), text.size()};
}
}  // namespace detail

template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger()->Infof(detail::FormatText<Args...>(format), fmt::make_format_args(args...));
}

template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  GetLogger()->Warnf(detail::FormatText<Args...>(format), fmt::make_format_args(args...));
}

}  // namespace zorv::kelm
