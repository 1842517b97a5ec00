// The dialog programs (sign-in, PIN and one-time password, account choice)
// started as child processes from the installation's Resources directory,
// and the terminal prompts used where no display is usable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/subprocess.h"
#include "dialog_protocol/dropsheet.h"
#include "dialog_protocol/loginsheet.h"
#include "zorvkey/oauth/env_config.h"
#include "zorvkey/store/token_details.h"

namespace zorv::remote {

// The records of the dialogs, as the module names them.
using OAuthResult = dialog_protocol::OAuthResult;
using UnsyncIdentity = dialog_protocol::Identity;
using UnsyncSelection = dialog_protocol::Selection;

// A PIN or one-time password with the number of signatures chosen.
struct PromptAnswer {
  std::string secret;
  std::int64_t num_signatures = 0;
};

// The installation base directory (set once at set-up; empty: none).
void SetBasePath(std::string base_path);
Result<std::string> getBinaryPath(const std::string& name);
bool fileExists(const std::string& path);
// No display over SSH or with HEADLESS or NO_UI "1"; otherwise a desktop
// session (DISPLAY or WAYLAND_DISPLAY) with xdg-open on the search path.
bool hasUIDisplay();

// Replaceable for tests.
extern std::function<bool()> hasUIDisplayFn;
// Reads one line from the controlling terminal with echo switched off.
// Never the host's standard input: that may be the host's data stream.
extern std::function<Result<std::string>()> readPasswordFn;

// How long each program may stay open before it is killed. dropsheet times
// out by itself at 120 s and answers; killing it at that same moment would
// race its answer, so the module waits a little longer.
struct DialogTimeLimits {
  std::chrono::milliseconds loginsheet{std::chrono::seconds(240)};
  std::chrono::milliseconds pinsheet{std::chrono::seconds(120)};
  std::chrono::milliseconds dropsheet{std::chrono::seconds(120 + 5)};
};
// Tests shorten the limits; the defaults are those above.
void SetDialogTimeLimitsForTesting(const DialogTimeLimits& limits);

Result<store::TokenDetails> PerformOAuthLoginMultiEnv(const oauth::Environments& environments,
                                                      const std::string& login_hint);
Result<OAuthResult> PerformOAuthWithTitle(const oauth::Environments& environments, const std::string& login_hint,
                                          const std::string& title);

Result<PromptAnswer> showPINPromptUI(const std::string& label, std::int64_t max_signatures,
                                     std::int64_t sad_validity, bool ask_count, bool show_validity,
                                     const std::string& prompt_type, std::int64_t default_count);
Result<std::string> showPINPromptTerminal(const std::string& label);
Result<PromptAnswer> showAuthorizePromptUIImpl(const std::string& label, std::int64_t max_signatures,
                                               std::int64_t sad_validity, bool ask_count, bool show_validity,
                                               const std::string& prompt_type, std::int64_t default_count);
Result<PromptAnswer> showAuthorizePromptTerminal(const std::string& label, std::int64_t max_signatures,
                                                 bool ask_count, std::int64_t default_count);

std::string extractLastJSONObject(std::string_view text);
bool isSafeDialogText(std::string_view text);

// The information window left open while an authorisation runs; nullptr
// on the terminal.
using InfoDialogHandle = std::unique_ptr<proc::Child>;
Result<InfoDialogHandle> showInfoDialogUI(const std::string& label);
void closeInfoDialog(InfoDialogHandle handle);

Result<UnsyncSelection> PerformUnsyncSelection(const std::vector<UnsyncIdentity>& identities);

}  // namespace zorv::remote
