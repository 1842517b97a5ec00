/*
 * Turns the level and output settings into one threshold and one sink and installs both with
 * log::Configure. The sink starts as standard error; the output name then swaps it for standard
 * output, for no sink or for daily files. If the daily files cannot be set up, standard error
 * simply stays. The rotator's error is held back until the sink is installed, so that the message
 * about it goes to the fallback.
 */
#include "zorvkey/setup/setup_logger.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "log/daily_rotator.h"
#include "log/log.h"

namespace zorv::setup {
namespace {

using log::Level;

// Standard output or error, written unbuffered so that a line is out when
// the call returns.
class FdSink : public log::Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // One write may take only part of the line: if 60 of 100 bytes go out, the loop goes on with the
  // other 40. A call interrupted by a signal is repeated.
  Status Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return zorv::Error(fmt::format("write {}: {}", name_, std::strerror(errno)));
      }
      if (n == 0) return zorv::Error(fmt::format("write {}: short write", name_));
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
  std::string name_;
};

// Blanks are not trimmed here, and an unknown name gives nullopt, leaving the choice of a default
// to the caller.
std::optional<Level> ParseLevel(std::string_view text) {
  std::string lower = ToLowerAscii(text);
  static constexpr std::array<std::pair<std::string_view, Level>, 8> kNames{{
      {"panic", Level::kPanic},
      {"fatal", Level::kFatal},
      {"error", Level::kError},
      {"warn", Level::kWarning},
      {"warning", Level::kWarning},
      {"info", Level::kInfo},
      {"debug", Level::kDebug},
      {"trace", Level::kTrace},
  }};
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

}  // namespace

void SetupLogger(std::string_view level, std::string_view output, const std::string& log_dir) {
  Level threshold = ParseLevel(level).value_or(Level::kError);

  std::shared_ptr<log::Sink> sink = std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr");
  std::optional<zorv::Error> rotator_error;
  if (output == "stdout" || output == "console") {
    sink = std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout");
  } else if (output == "discard" || output == "none" || output == "null") {
    sink = nullptr;
  } else if (output != "stderr") {
    // An empty output name ends up here too, as does "STDOUT", because output names are compared
    // with their case.
    auto rotator = log::NewDailyRotator(log_dir, "zorvkey");
    if (rotator.ok()) {
      sink = std::move(rotator).value();
    } else {
      rotator_error = rotator.error();
    }
  }

  log::Configure(threshold, std::move(sink));
  if (rotator_error) {
    log::Errorf("failed to create log rotator for dir {}, redirecting output to stderr: {}", log::Quote(log_dir),
                *rotator_error);
  }
}

}  // namespace zorv::setup
