/*
 * Asks the user for sign-ins, PINs, one-time passwords and selections. Helper programs found under
 * the configured base path show the windows: each is run with arguments or JSON on standard input,
 * and its output is parsed into a result. Without a usable display, the PIN, authorize and info
 * prompts turn to /dev/tty instead. SetBasePath has to come before the first helper is looked up.
 * An answer that means the user gave up is marked types::kCancelledByUser, so callers can tell it
 * from a failure.
 */
#include "zorvkey/remote/dialogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/duration.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/text.h"
#include "dialog_protocol/dropsheet.h"
#include "dialog_protocol/pinsheet.h"
#include "log/log.h"
#include "zorvkey/oauth/sign_in.h"
#include "zorvkey/types/failures.h"
#include "zorvkey/types/product.h"

namespace zorv::remote {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kBaseDirRequired =
    "base path is not configured: please set ZORV_P11_BASE_PATH in zorvkey.json";
// A prompt closed without an answer: the user's cancellation.
constexpr std::string_view kNoInput = "no input received from auth dialog";

// Guards g_base_path and g_limits. Readers take a copy through BasePath() and Limits(), so the
// lock is not held while a dialog waits for the user.
std::mutex g_mu;
std::string g_base_path;
DialogTimeLimits g_limits;

std::string BasePath() {
  std::lock_guard lock(g_mu);
  return g_base_path;
}

DialogTimeLimits Limits() {
  std::lock_guard lock(g_mu);
  return g_limits;
}

// An unset variable and an empty one look the same to callers.
std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string ElapsedText(steady_clock::time_point start) {
  return FormatDuration(std::chrono::round<milliseconds>(steady_clock::now() - start));
}

// "+0200".
std::string Offset(long gmtoff) {
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  // The sign is taken off first so that both divisions work on a positive number: -12600 gives
  // 12600 / 3600 = 3 and 210 % 60 = 30, hence "-0330".
  return fmt::format("{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
}

std::string FileTimeText(const struct timespec& ts) {
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  std::string frac;
  if (ts.tv_nsec != 0) {
    // 120000000 ns becomes ".120000000" and is cut to ".12". The loop ends before the dot because
    // a nonzero value has a nonzero digit.
    frac = fmt::format(".{:09}", ts.tv_nsec);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac, Offset(tm.tm_gmtoff),
                     tm.tm_zone != nullptr ? tm.tm_zone : "");
}

// One letter for the file type, then nine permission characters: i = 0 tests bit 8 (owner read), i
// = 8 tests bit 0 (others execute). A regular file of mode 0755 reads "-rwxr-xr-x"; set-user-ID,
// set-group-ID and sticky bits do not show.
std::string ModeText(mode_t mode) {
  std::string out;
  out += S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'L' : S_ISFIFO(mode) ? 'p' : S_ISSOCK(mode) ? 'S' : S_ISCHR(mode) ? 'c'
         : S_ISBLK(mode) ? 'D' : '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

Result<std::string> LocateLoginsheet() {
  auto path = getBinaryPath("loginsheet");
  if (!path.ok()) {
    log::Errorf("Failed to locate loginsheet binary: {}", path.error());
    return Error::Wrap("failed to locate loginsheet helper", path.error());
  }
  return path;
}

// An exception thrown while writing the JSON becomes an error result here, so the sign-in
// functions have only one way of failing to handle.
Result<std::string> EncodeForLoginsheet(const oauth::Environments& environments) {
  try {
    return dialog_protocol::WriteEnvironments(environments);
  } catch (const std::exception& e) {
    log::Errorf("Failed to marshal environment configs: {}", e.what());
    return Error::Wrap("failed to marshal environment configs", Error(e.what()));
  }
}

// Runs loginsheet; its standard output when it ended with status 0.
Result<std::string> RunLoginsheet(const std::string& path, std::vector<std::string> args, std::string input) {
  proc::RunOptions o;
  o.path = path;
  o.args = std::move(args);
  // The environments travel over standard input, which keeps them out of the argument list that
  // other processes can see.
  o.stdin_data = std::move(input);
  o.timeout = Limits().loginsheet;
  auto run = proc::Run(o);
  if (!run.ok()) {
    log::Errorf("Failed to run loginsheet: {}", run.error());
    return Error::Wrap("failed to run loginsheet", run.error());
  }
  if (!run->Success()) {
    // A failed sign-in still answers: its text says what went wrong (the
    // user's cancellation among others).
    if (!run->timed_out && run->term_signal == 0 && run->exit_code == 1) {
      auto answer = dialog_protocol::ParseOAuthResult(run->out);
      if (answer.ok() && !answer->error.empty()) {
        log::Errorf("loginsheet failed: {}", answer->error);
        // Returned as a success on purpose: the caller parses this text again, finds the error in
        // it and, through SignInFailure, can recognize a cancellation. An error from here would
        // lose that distinction.
        return std::move(run->out);
      }
    }
    log::Errorf("loginsheet failed with exit error, stderr: {}", run->err);
    return Error(fmt::format("loginsheet failed: {}, stderr: {}", run->StatusText(), run->err));
  }
  return std::move(run->out);
}

// The sign-in's failure with the user's cancellation marked as such.
Error SignInFailure(const Error& failure, std::string_view output) {
  // Only the kind changes. The message stays that of the original failure, which is kept as hidden
  // cause; output that does not parse leaves the failure as it was.
  auto answer = dialog_protocol::ParseOAuthResult(output);
  if (answer.ok() && answer->error == dialog_protocol::kSignInCancelled) {
    return Error::WithHiddenCause(failure.Message(), failure, types::kCancelledByUser);
  }
  return failure;
}

// The controlling terminal, never the host's standard streams.
class Terminal {
 public:
  static Result<Terminal> Open() {
    // O_CLOEXEC keeps the descriptor out of helper programs started meanwhile, and O_NOCTTY keeps
    // the open from giving the host process a controlling terminal.
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Error(fmt::format("open /dev/tty: {}", std::strerror(errno)));
    return Terminal(fd);
  }
  // The source is left with -1, so just one of the two objects closes the descriptor.
  Terminal(Terminal&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Terminal& operator=(Terminal&&) = delete;
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Loops because a write may take only part of the text. An error ends it silently: a prompt that
  // cannot be shown is not reported from here.
  void Write(std::string_view text) const {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One line without its line end; the end of input before any byte is an
  // error.
  Result<std::string> ReadLine() const {
    std::string line;
    for (;;) {
      char c;
      // One byte per read, so nothing after the line end is consumed; a later prompt opens the
      // terminal anew and can still read it.
      ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(fmt::format("read /dev/tty: {}", std::strerror(errno)));
      if (n == 0) {
        // Input that ends after some bytes counts as a complete line; only an end with nothing
        // read is an error.
        if (line.empty()) return Error("end of input");
        return line;
      }
      if (c == '\n') return line;
      if (c != '\r') line.push_back(c);
    }
  }

 private:
  explicit Terminal(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Reads one line with echo off. The settings found at the start are saved before any change and
// put back afterwards, whether the read succeeds or fails.
Result<std::string> ReadPasswordFromTerminal() {
  auto tty = Terminal::Open();
  if (!tty.ok()) return tty.error();
  struct termios saved {};
  if (::tcgetattr(tty->fd(), &saved) != 0) return Error(fmt::format("tcgetattr: {}", std::strerror(errno)));
  struct termios quiet = saved;
  // Line mode and signals are switched on in case the host left the terminal raw, so that editing
  // keys and Ctrl-C work. ICRNL turns Enter's carriage return into the '\n' ReadLine waits for;
  // without it ReadLine would drop the '\r' and go on reading.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(tty->fd(), TCSANOW, &quiet) != 0) return Error(fmt::format("tcsetattr: {}", std::strerror(errno)));
  // Echo comes back on every way out.
  struct Restore {
    int fd;
    const struct termios* t;
    // The guard is declared after tty and so destroyed before it: the descriptor is still open
    // when the settings are put back.
    ~Restore() { ::tcsetattr(fd, TCSANOW, t); }
  } restore{tty->fd(), &saved};
  return tty->ReadLine();
}

// Best effort: without a terminal the prompt has nowhere to go, and the
// reader reports that.
void WriteToTerminal(std::string_view text) {
  auto tty = Terminal::Open();
  if (tty.ok()) tty->Write(text);
}

const std::string kRule(60, '=');

// The whole token must be a number that fits 64 bits: "12" and "+12" parse, "12a" and "" do not.
// The plus is removed by hand because from_chars refuses it. Zero and negative numbers parse as
// well, so the caller checks the sign.
bool ParsePositiveDecimal(std::string_view token, std::int64_t* out) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size() || token.empty()) return false;
  *out = v;
  return true;
}

// The text up to the first white space, leading white space skipped; an empty or blank line gives
// an empty view. The view points into the caller's line.
std::string_view FirstToken(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  line.remove_prefix(first);
  return line.substr(0, line.find_first_of(kSpace));
}

// Runs pinsheet with its time limit; merge puts standard error into the
// output.
Result<proc::RunResult> RunPinsheet(const std::string& path, std::vector<std::string> args, bool merge) {
  proc::RunOptions o;
  o.path = path;
  o.args = std::move(args);
  o.merge_stderr = merge;
  o.timeout = Limits().pinsheet;
  return proc::Run(o);
}

const char* BoolText(bool b) { return b ? "true" : "false"; }

// Refuses a label with control characters or broken UTF-8 before it becomes an argument of
// pinsheet.
Status CheckLabel(const std::string& label) {
  if (!isSafeDialogText(label)) return Error("invalid label: contains unsafe characters");
  return Ok();
}

}  // namespace

// The prompts call these variables rather than the functions, so assigning another function
// replaces the display check or the hidden input. g_mu does not cover them: assign them while no
// prompt is running.
std::function<bool()> hasUIDisplayFn = hasUIDisplay;
std::function<Result<std::string>()> readPasswordFn = ReadPasswordFromTerminal;

void SetBasePath(std::string base_path) {
  std::lock_guard lock(g_mu);
  g_base_path = std::move(base_path);
}

void SetDialogTimeLimitsForTesting(const DialogTimeLimits& limits) {
  std::lock_guard lock(g_mu);
  g_limits = limits;
}

// Until SetBasePath has stored a path this fails with the configuration hint; there is no search
// in PATH or the working directory. For "/opt/x" and "pinsheet" the candidate is
// "/opt/x/Resources/pinsheet".
Result<std::string> getBinaryPath(const std::string& name) {
  std::string base = BasePath();
  if (base.empty()) return Error(std::string(kBaseDirRequired));
  std::string path = paths::Join(base, "Resources", name);
  log::Debugf("Looking for binary at: {}", path);
  if (fileExists(path)) {
    log::Debugf("Found binary at: {}", path);
    return path;
  }
  log::Errorf("Binary not found: {}", path);
  return Error(fmt::format("binary not found: {}. Please ensure ZORV PKCS#11 is properly installed", path));
}

// Stricter than its name: directories and files without an execute bit count as absent. stat
// follows symbolic links, so the target is what is judged. One execute bit of the three is enough;
// whether this user may run the file shows only when it is started.
bool fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Decides between windows and the terminal. A remote shell rules windows out first, even if
// DISPLAY is set there, since X forwarding sets it too. After that come the two opt-out variables,
// which count only with the value "1", then the session, then an executable xdg-open in PATH.
bool hasUIDisplay() {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    if (!EnvValue(name).empty()) return false;
  }
  if (EnvValue("HEADLESS") == "1" || EnvValue("NO_UI") == "1") return false;
  // A desktop session to show a window in, and its launcher.
  if (EnvValue("DISPLAY").empty() && EnvValue("WAYLAND_DISPLAY").empty()) return false;
  std::string search = EnvValue("PATH");
  std::size_t from = 0;
  // With <= the last entry is handled like the others: for "/a:/b" (size 5) the starts are 0 and
  // 3, then from becomes 6 and the loop ends. An unset PATH gives one empty entry, which is
  // skipped.
  while (from <= search.size()) {
    std::size_t colon = search.find(':', from);
    if (colon == std::string::npos) colon = search.size();
    std::string dir = search.substr(from, colon - from);
    from = colon + 1;
    // Relative entries would name a program of the working directory.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = paths::Join(dir, "xdg-open");
    struct stat st {};
    // The regular-file test is needed besides X_OK, because a directory that may be searched
    // passes X_OK as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// Runs loginsheet and turns its answer into a token record. Each step returns its own error at
// once. A failed sign-in can still reach the parser, because RunLoginsheet hands back answers that
// carry an error text; SignInFailure then marks a cancellation.
Result<store::TokenDetails> PerformOAuthLoginMultiEnv(const oauth::Environments& environments,
                                                      const std::string& login_hint) {
  log::Infof("Starting OAuth login flow with {} environment(s)", environments.size());
  auto path = LocateLoginsheet();
  if (!path.ok()) return path.error();
  auto input = EncodeForLoginsheet(environments);
  if (!input.ok()) return input.error();
  log::Debugf("Launching loginsheet with config JSON ({} bytes)", input->size());
  std::vector<std::string> args;
  // An empty hint is left out together with its flag, so the helper never gets a flag with an
  // empty value.
  if (!login_hint.empty()) args = {"--login_hint", login_hint};
  auto out = RunLoginsheet(*path, std::move(args), std::move(*input));
  if (!out.ok()) return out.error();
  log::Debugf("loginsheet returned output ({} bytes)", out->size());
  auto token = oauth::parseOAuthOutput(*out);
  if (!token.ok()) return SignInFailure(token.error(), *out);
  return token;
}

// Like PerformOAuthLoginMultiEnv, but with an optional window title, and it returns the helper's
// answer as parsed instead of a token record. The checks on error text and access token are
// therefore made here.
Result<OAuthResult> PerformOAuthWithTitle(const oauth::Environments& environments, const std::string& login_hint,
                                          const std::string& title) {
  log::Infof("Starting OAuth flow with custom title: {}", title);
  auto path = LocateLoginsheet();
  if (!path.ok()) return path.error();
  auto input = EncodeForLoginsheet(environments);
  if (!input.ok()) return input.error();
  log::Debugf("Launching loginsheet with config JSON ({} bytes) and title: {}", input->size(), title);
  std::vector<std::string> args;
  if (!title.empty()) {
    args.push_back("--title");
    args.push_back(title);
  }
  if (!login_hint.empty()) {
    args.push_back("--login_hint");
    args.push_back(login_hint);
  }
  auto out = RunLoginsheet(*path, std::move(args), std::move(*input));
  if (!out.ok()) return out.error();
  auto result = dialog_protocol::ParseOAuthResult(*out);
  if (!result.ok()) {
    log::Errorf("Failed to parse loginsheet output: {} (output length: {})", result.error(), out->size());
    return Error::Wrap("failed to parse loginsheet output", result.error());
  }
  // Tested before the token: a failed answer may have no token either, and the error text says
  // more than "no access token".
  if (!result->error.empty()) {
    log::Errorf("OAuth flow returned error: {}", result->error);
    return SignInFailure(Error("OAuth flow failed: " + result->error), *out);
  }
  if (result->access_token.empty()) {
    log::Errorf("No access token received from OAuth flow");
    return Error("no access token received from OAuth flow");
  }
  log::Infof("OAuth flow successful, token received (type: {})", result->token_type);
  return result;
}

// Asks for a PIN and, with ask_count, for how many signatures it is to serve. The returned count
// is 0 when it was not asked for, otherwise at least 1 and at most max_signatures; a
// max_signatures of 0 or less sets no upper limit.
Result<PromptAnswer> showPINPromptUI(const std::string& label, std::int64_t max_signatures,
                                     std::int64_t sad_validity, bool ask_count, bool show_validity,
                                     const std::string& prompt_type, std::int64_t default_count) {
  if (!hasUIDisplayFn()) {
    auto text = showPINPromptTerminal(label);
    if (!text.ok()) return text.error();
    if (!ask_count) return PromptAnswer{std::move(*text), 0};
    // The terminal version does not ask for a count, so the default stands in: default 5 with a
    // maximum of 3 gives 3, default 0 gives 1.
    std::int64_t n = default_count > 0 ? default_count : 1;
    if (max_signatures > 0 && max_signatures < n) n = max_signatures;
    return PromptAnswer{std::move(*text), n};
  }
  auto path = getBinaryPath("pinsheet");
  if (!path.ok()) return Error::Wrap("failed to locate pin-dialog helper", path.error());
  const std::string shown = label.empty() ? "PIN" : label;
  if (auto st = CheckLabel(shown); !st.ok()) return st.error();
  const std::string type = prompt_type.empty() ? "pin-continue" : prompt_type;
  if (type != "pin-only" && type != "pin-continue") return Error("invalid prompt type: contains unsafe characters");

  // The helper tells these apart by position alone. The validity comes before the maximum here,
  // whereas the "authorize" call below passes the maximum first; the two lists cannot be swapped.
  std::vector<std::string> args = {"input",
                                   shown,
                                   std::to_string(sad_validity),
                                   type,
                                   std::to_string(max_signatures),
                                   BoolText(ask_count),
                                   std::to_string(default_count),
                                   BoolText(show_validity)};
  log::Infof("Auth dialog prompt start: label={} path={}", shown, *path);
  auto start = steady_clock::now();
  // Standard error stays separate, so that standard output can be parsed as a whole and the error
  // text can go into the failure message.
  auto run = RunPinsheet(*path, std::move(args), false);
  if (!run.ok()) {
    log::Errorf("Auth dialog prompt failed after {}: label={} error={}", ElapsedText(start), shown, run.error());
    return Error::Wrap("failed to run pin-dialog", run.error());
  }
  if (!run->Success()) {
    log::Errorf("Auth dialog prompt failed after {}: label={} error={}", ElapsedText(start), shown,
                run->StatusText());
    return Error(fmt::format("pin-dialog failed: {}, stderr: {}", run->StatusText(), run->err));
  }
  log::Infof("Auth dialog prompt completed in {}: label={} output_bytes={}", ElapsedText(start), shown,
             run->out.size());
  auto result = dialog_protocol::ParseAuthResult(run->out);
  if (!result.ok()) return Error::Wrap("failed to parse pin-dialog output", result.error());
  if (!result->error.empty()) return Error("PIN dialog error: " + result->error);
  // A dialog that ended well but brought no PIN was closed by the user, so this gets the
  // cancellation kind instead of a plain error.
  if (result->pin.empty()) return Error(std::string(kNoInput), types::kCancelledByUser);
  if (!ask_count) return PromptAnswer{std::move(result->pin), 0};
  // The user's number comes first, then the default, then 1; the maximum is applied last. An
  // answer of 10 with a maximum of 4 gives 4, and an answer of 0 with a default of 0 gives 1.
  std::int64_t n = result->num_signatures;
  if (n <= 0) n = default_count;
  if (n <= 0) n = 1;
  if (max_signatures > 0 && max_signatures < n) n = max_signatures;
  return PromptAnswer{std::move(result->pin), n};
}

// Shows the prompt and reads the value through readPasswordFn. Each step opens the terminal for
// itself, so no descriptor stays open between them.
Result<std::string> showPINPromptTerminal(const std::string& label) {
  WriteToTerminal(fmt::format("\n{0}\n  Input Required (Terminal Mode)\n{0}\n\nEnter {1}\n\n"
                              "Enter value (input will be hidden): ",
                              kRule, label));
  auto line = readPasswordFn();
  // With echo off the user's Enter does not move the cursor, so the line is ended here, also after
  // a failed read.
  WriteToTerminal("\n");
  if (!line.ok()) return Error::Wrap("failed to read input", line.error());
  return std::string(TrimSpace(*line));
}

// Asks for the one-time password through pinsheet's "authorize" form, or on the terminal without a
// display. The prompt type is accepted but has no effect. Count limits are as in showPINPromptUI,
// except that a missing number from the dialog becomes 1, not default_count.
Result<PromptAnswer> showAuthorizePromptUIImpl(const std::string& label, std::int64_t max_signatures,
                                               std::int64_t sad_validity, bool ask_count, bool show_validity,
                                               const std::string& /*prompt_type*/, std::int64_t default_count) {
  if (!hasUIDisplayFn()) return showAuthorizePromptTerminal(label, max_signatures, ask_count, default_count);
  auto path = getBinaryPath("pinsheet");
  if (!path.ok()) return Error::Wrap("failed to locate pin-dialog helper", path.error());
  const std::string shown = label.empty() ? "OTP" : label;
  if (auto st = CheckLabel(shown); !st.ok()) return st.error();

  std::vector<std::string> args = {"authorize",
                                   shown,
                                   std::to_string(max_signatures),
                                   std::to_string(sad_validity),
                                   BoolText(ask_count),
                                   std::to_string(default_count),
                                   BoolText(show_validity)};
  log::Infof("Authorize dialog prompt start: label={} maxSignatures={} sadExpiresIn={} showNumSignatures={} path={}",
             shown, max_signatures, sad_validity, ask_count, *path);
  struct stat st {};
  // For the debug log only: a failed stat is noted and the dialog is started regardless.
  if (::stat(path->c_str(), &st) == 0) {
    log::Debugf("Authorize dialog binary stat: path={} size={} mode={} mtime={}", *path, st.st_size,
                ModeText(st.st_mode), FileTimeText(st.st_mtim));
  } else {
    log::Debugf("Authorize dialog binary stat failed: path={} err=stat {}: {}", *path, *path, std::strerror(errno));
  }
  auto start = steady_clock::now();
  // Here standard error is merged into the output, so other lines can surround the answer. That is
  // why the JSON line is picked out below before parsing.
  auto run = RunPinsheet(*path, std::move(args), true);
  log::Infof("Authorize dialog helper completed: output_bytes={}", run.ok() ? run->out.size() : 0);
  if (!run.ok()) {
    log::Errorf("Authorize dialog prompt failed after {}: {}", ElapsedText(start), run.error());
    return Error::Wrap("failed to run authorize-dialog", run.error());
  }
  if (!run->Success()) {
    log::Errorf("Authorize dialog prompt failed after {}: {}", ElapsedText(start), run->StatusText());
    return Error("failed to run authorize-dialog: " + run->StatusText());
  }
  log::Infof("Authorize dialog prompt completed in {}: label={}", ElapsedText(start), shown);
  std::string_view trimmed = TrimSpace(run->out);
  std::string line = extractLastJSONObject(trimmed);
  // Without such a line the whole text is parsed, which still accepts an object spread over
  // several lines. line is a named variable because the view must not outlive its string.
  auto result = dialog_protocol::ParseAuthResult(line.empty() ? trimmed : std::string_view(line));
  if (!result.ok()) return Error::Wrap("failed to parse authorize-dialog output", result.error());
  if (!result->error.empty()) return Error("authorize dialog error: " + result->error);
  if (result->pin.empty()) return Error(std::string(kNoInput), types::kCancelledByUser);
  if (!ask_count) return PromptAnswer{std::move(result->pin), 0};
  std::int64_t n = result->num_signatures > 0 ? result->num_signatures : 1;
  if (max_signatures > 0 && max_signatures < n) n = max_signatures;
  return PromptAnswer{std::move(result->pin), n};
}

// Reads the one-time password hidden, then the count if asked for. A failed password read ends the
// prompt with an error; trouble with the count does not, as the default then applies.
Result<PromptAnswer> showAuthorizePromptTerminal(const std::string& label, std::int64_t max_signatures,
                                                 bool ask_count, std::int64_t default_count) {
  WriteToTerminal(fmt::format("\n{0}\n  Authorize Signature\n{0}\n\nEnter {1} (input will be hidden): ", kRule, label));
  auto line = readPasswordFn();
  WriteToTerminal("\n");
  if (!line.ok()) return Error::Wrap("failed to read OTP", line.error());
  std::string text(TrimSpace(*line));
  if (!ask_count) return PromptAnswer{std::move(text), 0};

  // Unlike in the dialog version, a maximum of 0 or less means 1 here. With a maximum of 3 and a
  // default of 5, m is 3 and d is cut to 3, so the prompt reads "[1-3, default 3]".
  std::int64_t m = max_signatures > 0 ? max_signatures : 1;
  std::int64_t d = default_count > 0 ? default_count : 1;
  if (d > m) d = m;
  std::int64_t n = d;
  // The count is no secret: read with echo on. What was typed is never
  // repeated in a message.
  if (auto tty = Terminal::Open(); tty.ok()) {
    tty->Write(fmt::format("Number of signatures [1-{}, default {}]: ", m, d));
    if (auto answer = tty->ReadLine(); answer.ok()) {
      std::int64_t v = 0;
      // Only the first word counts, so "2 please" gives 2. An empty line, a word or "-1" leaves
      // the default in n.
      if (ParsePositiveDecimal(FirstToken(*answer), &v) && v > 0) n = v;
    }
  }
  // A typed number above the maximum is lowered without asking again: 9 with m = 3 returns 3.
  return PromptAnswer{std::move(text), n < m ? n : m};
}

// Goes through the lines from the last to the first and returns the first that starts with '{' and
// ends with '}', trimmed. For a warning line, an object and a closing line "done", it skips "done"
// and returns the object. Only the braces are looked at; whether the line is valid JSON is left to
// the parser. Empty when no line fits.
std::string extractLastJSONObject(std::string_view text) {
  std::size_t end = text.size();
  for (;;) {
    // At end 0, reached when the text is empty or begins with a newline, end - 1 would wrap to the
    // largest size and search the whole text again.
    std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = TrimSpace(text.substr(begin, end - begin));
    if (!line.empty() && line.front() == '{' && line.back() == '}') return std::string(line);
    if (nl == std::string_view::npos) return {};
    end = nl;
  }
}

// True for well-formed UTF-8 without control characters; empty text passes. It decodes to code
// points instead of testing bytes, because 0x80 to 0x9F are legal as continuation bytes but are
// controls as code points.
bool isSafeDialogText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1Fu;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0Fu;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07u;
      len = 4;
    } else {
      // A continuation byte without a lead, 0xC0 and 0xC1 (which could only start overlong forms),
      // and anything from 0xF5 up.
      return false;
    }
    // A sequence cut off by the end of the text; the check also keeps the loop below inside the
    // text.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3, and (3 << 6) | 0x29 gives
      // U+00E9.
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // Refuses line breaks, tabs, escape and DEL, and also the controls that take two bytes: C2 9B
    // decodes to U+009B.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
  }
  return true;
}

// Returns while the notice is still showing, so the caller can wait for the approval meanwhile and
// then pass the handle to closeInfoDialog. On the terminal there is nothing to close, and the
// handle is empty.
Result<InfoDialogHandle> showInfoDialogUI(const std::string& label) {
  if (!hasUIDisplayFn()) {
    WriteToTerminal(fmt::format("\n{0}\n  Authorization in Progress\n{0}\n\n{1}{0}\n", kRule,
                                types::product::kPhoneApprovalNotice));
    return InfoDialogHandle();
  }
  auto path = getBinaryPath("pinsheet");
  if (!path.ok()) return Error::Wrap("failed to locate pin-dialog helper", path.error());
  auto child = proc::Child::Start(*path, {"info", label});
  if (!child.ok()) return Error::Wrap("failed to start info dialog", child.error());
  return std::make_unique<proc::Child>(std::move(*child));
}

// Takes the handle over, so it is used up by the call. The test lets callers pass the empty handle
// of terminal mode.
void closeInfoDialog(InfoDialogHandle handle) {
  if (handle) handle->Kill();
}

// Lets the user choose among the identities in dropsheet, which gets them as JSON on standard
// input. There is no terminal version and no display check: without a usable window the helper's
// own failure comes back as the error. Any unsuccessful end is an error, and its output is then
// not parsed.
Result<UnsyncSelection> PerformUnsyncSelection(const std::vector<UnsyncIdentity>& identities) {
  log::Infof("Launching unsync selection dialog with {} identity(ies)", identities.size());
  auto path = getBinaryPath("dropsheet");
  if (!path.ok()) {
    log::Errorf("Failed to locate dropsheet binary: {}", path.error());
    return Error::Wrap("failed to locate dropsheet helper", path.error());
  }
  std::string input;
  try {
    input = dialog_protocol::WriteIdentities(identities);
  } catch (const std::exception& e) {
    log::Errorf("Failed to marshal identities: {}", e.what());
    return Error(fmt::format("failed to marshal identities: {}", e.what()));
  }
  proc::RunOptions o;
  o.path = *path;
  o.stdin_data = std::move(input);
  o.timeout = Limits().dropsheet;
  auto run = proc::Run(o);
  if (!run.ok()) {
    log::Errorf("Failed to run dropsheet: {}", run.error());
    return Error::Wrap("failed to run dropsheet", run.error());
  }
  if (!run->Success()) {
    log::Errorf("Unsync dialog failed with exit error, stderr: {}", run->err);
    return Error(fmt::format("dropsheet failed: {}, stderr: {}", run->StatusText(), run->err));
  }
  auto selection = dialog_protocol::ParseSelection(run->out);
  if (!selection.ok()) {
    log::Errorf("Failed to parse dropsheet output: {} (output length: {})", selection.error(), run->out.size());
    return Error::Wrap("failed to parse dropsheet output", selection.error());
  }
  return selection;
}

}  // namespace zorv::remote
