// loginsheet: signs a user in to one environment of the signing platform
// with the OAuth 2.0 authorisation code grant and PKCE in the user's
// browser, taking the browser's return on a loopback callback, and answers
// with one OAuthResult on standard output.
//
// Two modes: the sync window lists the environments and the user picks
// one; a signing approval (one environment keyed "oauth2code", or one
// whose custom parameters carry "credentialID" and "hash") opens the
// browser at once, without a window.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/result.h"
#include "common/source_location.h"
#include "dialog_protocol/loginsheet.h"
#include "dialogs/frame/answer.h"
#include "dialogs/frame/log_lines.h"
#include "platform/webview/window.h"

namespace zorv::loginsheet {

using dialog_protocol::EnvConfig;
using dialog_protocol::OAuthResult;

inline constexpr std::string_view kCancelled = dialog_protocol::kSignInCancelled;
inline constexpr std::string_view kTimedOut = "Authentication timed out. Please try again.";
inline constexpr std::string_view kNoBrowser = "could not open your browser; please try again";
inline constexpr std::string_view kDefaultReturnURL = "qvhelmsway://auth-complete";

// The environments read from standard input. A key whose record was null
// has no configuration: it is listed, but cannot be signed in to.
struct Environments {
  std::map<std::string, EnvConfig> configs;
  std::set<std::string> unconfigured;
};

// Standard input decoded, or the answer's failure text.
Result<Environments> DecodeEnvironments(const std::string& input);

// Line feed, carriage return and tab as blanks; other control characters
// and DEL removed.
std::string SanitizeForLog(std::string_view text);

// Diagnostic lines: "[oauth-dialog] DATE TIME FILE:LINE: message".
class Log {
 public:
  explicit Log(dialogs::LineWriter writer) : writer_(std::move(writer)) {}
  struct Format {
    std::string_view text;
    SourceLocation where;
    template <class S>
    Format(const S& s, SourceLocation w = SourceLocation::current()) : text(s), where(w) {}
  };
  template <class... A>
  void operator()(Format f, const A&... args) const {
    Write(f.where, fmt::format(fmt::runtime(f.text), args...));
  }

 private:
  void Write(const SourceLocation& where, const std::string& message) const;
  dialogs::LineWriter writer_;
};

// The return URL check: the trimmed text when it is safe and a
// qvhelmsway: URL; empty when refused (with its warning logged).
std::string ValidateReturnURL(const std::string& value, const Log& log);

// The token endpoint rule: https, or http to a loopback host.
Status ValidateTokenURL(const std::string& url);
bool IsLoopbackHost(std::string_view host);

// The port of the first environment, by key, whose redirect URI names one
// with scheme http or https; "8080" without any.
std::string CallbackPort(const Environments& envs, const Log& log);

// Application/x-www-form-urlencoded, names in byte order.
std::string FormEncode(const std::map<std::string, std::string>& values);

// The token response's expires_in as whole seconds: numbers truncated, a
// decimal integer text read, 3600 for anything else or absent.
std::int64_t CoerceExpiresIn(const json::Json* value);

// What the program is run with; main fills it with the real things.
struct Environment {
  platform::webview::Backend* backend = nullptr;
  dialogs::LineWriter log;
  dialogs::AnswerChannel answer{1};
  std::function<std::string(const char* name)> getenv;
  std::function<Result<std::string>()> read_input;
  // Starts the user's browser at the URL; not waited for.
  std::function<Status(const std::string& url)> open_browser;
  // The application in front now, and bringing it back afterwards.
  std::function<Result<std::string>()> frontmost_app;
  std::function<Status(const std::string& name)> refocus_app;
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};
};

// argv[0] is the program path. Answers the exit status.
int Run(const std::vector<std::string>& argv, Environment& env);

}  // namespace zorv::loginsheet
