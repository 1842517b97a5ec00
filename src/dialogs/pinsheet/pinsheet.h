// pinsheet: asks for a PIN or a one-time password (with the number of
// signatures), or shows the phone-approval notice, in a window over its
// own page on 127.0.0.1:8765, and answers {"pin","numSignatures"}.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "dialogs/frame/answer.h"
#include "dialogs/frame/embedded.h"
#include "dialogs/frame/log_lines.h"
#include "platform/webview/window.h"

namespace zorv::pinsheet {

inline constexpr int kPort = 8765;
// Header that carries the run's nonce on every /api/ request.
inline constexpr const char* kNonceHeader = "X-Dialog-Nonce";

// A submission of the page: the PIN or one-time password as typed, and
// the number of signatures (0 when the page sends none).
struct Submission {
  std::string pin;
  std::int64_t numSignatures = 0;
};

// A JSON object with `pin` (text) and `numSignatures` (integer), names
// matched without regard to case, other members ignored; anything else is
// the error "Invalid request".
Result<Submission> DecodeSubmission(const std::string& body);

// What the program is run with; main fills it with the real things.
struct Environment {
  platform::webview::Backend* backend = nullptr;
  dialogs::LineWriter log;
  dialogs::AnswerChannel answer{1};
  std::function<std::string(const char* name)> getenv;
  std::function<bool(std::uint64_t window_id)> raise_window;
  dialogs::EmbeddedFiles ui;   // index.html and static/...
  std::string startup_script;  // the copy and paste keys
  int port = kPort;
  std::chrono::milliseconds window_delay{100};
  // Unix time in seconds for the page URL's t.
  std::function<std::int64_t()> now_seconds;
  int pid = 0;
};

// argv[0] is the program path. Answers the exit status.
int Run(const std::vector<std::string>& argv, Environment& env);

}  // namespace zorv::pinsheet
