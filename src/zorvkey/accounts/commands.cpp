/*
 * Runs the account commands that arrive as PIN texts. HandleOAuthFlow chooses the route from the
 * text: sign in to one of all environments, pick an account to remove, remove a named account, or
 * sign in to a named environment. Both sign-in routes take the environments from the token
 * manager, show the dialog and store the token before they touch the sync cooldown and the status
 * of the account's objects. Both removal routes end in Unsync, which hands the work to the
 * service.
 */
#include "zorvkey/accounts/commands.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "common/text.h"
#include "log/log.h"
#include "zorvkey/remote/dialogs.h"
#include "zorvkey/types/failures.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::accounts {
namespace {

constexpr std::string_view kAllRegions = "KELM_ALL_REGIONS";
constexpr std::string_view kUnsync = "KELM_UNSYNC";
// The trailing slash separates the two removal forms: "KELM_UNSYNC" alone opens the selection
// dialog, while "KELM_UNSYNC/eu/ann" names its target.
constexpr std::string_view kUnsyncPrefix = "KELM_UNSYNC/";

}  // namespace

bool SameUserUnderCaseFolding(std::string_view a, std::string_view b) {
  auto valid = [](std::string_view s) {
    // The length is passed because a string_view need not end in a NUL.
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) == TRUE;
  };
  // Bytes that are not UTF-8 have no case to fold beyond ASCII.
  if (!valid(a) || !valid(b)) return EqualFoldAscii(a, b);
  auto fold = [](std::string_view s) {
    // g_utf8_casefold returns newly allocated memory that g_free must release; the text is copied
    // into a std::string before that happens.
    std::unique_ptr<gchar, decltype(&g_free)> f(g_utf8_casefold(s.data(), static_cast<gssize>(s.size())), &g_free);
    return std::string(f.get());
  };
  return fold(a) == fold(b);
}

// One slash anywhere is enough, so an ordinary PIN such as "12/34" also counts as a command, and
// HandleOAuthFlow reads it as region "12" and user "34".
bool isKELMCommandPIN(std::string_view pin) {
  return pin == kAllRegions || pin == kUnsync || pin.starts_with(kUnsyncPrefix) ||
         pin.find('/') != std::string_view::npos;
}

Commands::Commands(std::shared_ptr<service::Service> svc, std::shared_ptr<oauth::TokenManager> token_mgr)
    : p11svc_(std::move(svc)), token_mgr_(std::move(token_mgr)) {}

Status Commands::HandleOAuthFlow(const std::string& pin) {
  std::string_view p(pin);
  if (p == kAllRegions) {
    log::Infof("KELM_ALL_REGIONS: showing OAuth dialog with all environments");
    return PerformOAuthIfEnabled();
  }
  if (p == kUnsync) {
    log::Infof("KELM_UNSYNC: showing unsync selection modal");
    return PerformUnsyncSelection();
  }
  // Must be tested before the general slash form below, or "KELM_UNSYNC/eu/ann" would be taken as
  // a sign-in to a region called "KELM_UNSYNC".
  if (p.starts_with(kUnsyncPrefix)) {
    std::string_view rest = p.substr(kUnsyncPrefix.size());
    std::size_t slash = rest.find('/');
    // Only the first slash splits, so "eu/ann/x" gives region "eu" and user "ann/x". Both parts
    // must be non-empty: "eu", "/ann" and "eu/" are refused.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
      log::Warnf("Invalid unsync PIN format: expected KELM_UNSYNC/REGION/username");
      return Error("invalid unsync PIN format");
    }
    std::string region(rest.substr(0, slash));
    log::Infof("Unsync command received: region={}", region);
    return Unsync(region, std::string(rest.substr(slash + 1)));
  }
  // Relies on a slash being present, which isKELMCommandPIN tests. Without one, slash + 1 would
  // wrap to 0 and the whole text would serve as both region and user.
  std::size_t slash = p.find('/');
  // This may be the user's real PIN: its parts are logged only once the
  // region turns out to be a configured environment.
  return PerformOAuthForSpecificRegion(std::string(p.substr(0, slash)), std::string(p.substr(slash + 1)));
}

// Ok does not prove that a token was stored: with OAuth disabled the method returns before any
// dialog is shown.
Status Commands::PerformOAuthIfEnabled() {
  if (!p11svc_->IsOAuthEnabled()) return Ok();
  log::Infof("OAuth mode is enabled, initiating OAuth flow");
  oauth::Environments envs = token_mgr_->GetOAuthConfig();
  if (envs.empty()) {
    log::Errorf("OAuth enabled but no OAuth configuration available");
    return Error("no OAuth configuration available");
  }
  log::Infof("Launching OAuth dialog for {} environments", envs.size());
  // No user name was given with this command, so the login hint is empty and the account is known
  // only from the returned token.
  auto token = remote::PerformOAuthLoginMultiEnv(envs, "");
  if (!token.ok()) {
    log::Errorf("OAuth login failed: {}", token.error());
    return Error::Wrap("OAuth login failed", token.error());
  }
  // A failed store ends the command here, before the cooldown or the object status is changed for
  // an account without a stored token.
  if (Status s = token_mgr_->Store(&*token); !s.ok()) {
    log::Errorf("Failed to store token for env {}: {}", token->EnvKey, s.error());
    return Error::Wrap("failed to store the token", s.error());
  }
  log::Infof("Successfully stored token for environment: {}", token->EnvKey);
  p11svc_->ClearSyncCooldown(token->EnvKey, token->UserName);
  // The token is already stored at this point, so a failed status update is only logged and the
  // sign-in still counts as successful.
  if (Status s = p11svc_->UpdateHandleStatus(token->EnvKey, token->UserName, types::kStatusActive); !s.ok()) {
    log::Warnf("OAuth login succeeded but failed to update cert status for {}:{}: {}", token->UserName,
               token->EnvKey, s.error());
  }
  log::Infof("OAuth login completed successfully");
  return Ok();
}

Status Commands::PerformOAuthForSpecificRegion(const std::string& region, const std::string& user) {
  if (!p11svc_->IsOAuthEnabled()) return Ok();
  oauth::Environments envs = token_mgr_->GetOAuthConfig();
  if (envs.empty()) {
    log::Errorf("OAuth enabled but no OAuth configuration available");
    return Error("no OAuth configuration available");
  }
  auto env = envs.find(region);
  if (env == envs.end()) {
    log::Errorf("OAuth configuration not found for environment (region length={}, user length={})",
                region.size(), user.size());
    return Error("no OAuth configuration for the environment");
  }
  log::Infof("Region-specific OAuth: region={}, user={}", region, user);
  log::Infof("OAuth mode is enabled for specific region: {}, user: {}", region, user);
  // A set with a single entry limits the shared dialog to the requested environment.
  oauth::Environments one{{env->first, env->second}};
  log::Infof("Launching OAuth dialog for specific environment: {}", region);
  auto token = remote::PerformOAuthLoginMultiEnv(one, user);
  if (!token.ok()) {
    log::Errorf("OAuth login failed for {}: {}", region, token.error());
    return Error::Wrap("OAuth login failed", token.error());
  }
  if (Status s = token_mgr_->Store(&*token); !s.ok()) {
    log::Errorf("Failed to store token for env {}: {}", region, s.error());
    return Error::Wrap("failed to store the token", s.error());
  }
  log::Infof("Successfully stored token for environment: {}, user: {}", region, user);
  p11svc_->ClearSyncCooldown(token->EnvKey, token->UserName);
  // Compared only when both names are known. With "ann" requested, a token for "Ann" goes on,
  // while one for "bob" stops here: its token stays stored and the result is Ok, but no objects
  // are marked active.
  if (!user.empty() && !token->UserName.empty() && !SameUserUnderCaseFolding(user, token->UserName)) {
    log::Warnf("OAuth login user mismatch: requested={}, token={}, env={} — skipping handle status update", user,
               token->UserName, region);
    return Ok();
  }
  // The objects belong to the account that signed in, spelt as its token
  // spells it.
  const std::string& account = token->UserName.empty() ? user : token->UserName;
  if (Status s = p11svc_->UpdateHandleStatus(region, account, types::kStatusActive); !s.ok()) {
    log::Warnf("OAuth unlock succeeded but failed to update cert status for {}:{}: {}", account, region, s.error());
  }
  log::Infof("OAuth login completed successfully for {}", region);
  return Ok();
}

// Ok covers the cases with nothing to remove, OAuth disabled or no stored tokens, as well as a
// completed removal.
Status Commands::PerformUnsyncSelection() {
  if (!p11svc_->IsOAuthEnabled()) {
    log::Infof("Unsync requested but OAuth is disabled; nothing to do");
    return Ok();
  }
  auto tokens = token_mgr_->GetAll();
  if (!tokens.ok()) {
    log::Errorf("Unsync: failed to list synced credentials: {}", tokens.error());
    return Error::Wrap("failed to list the synced credentials", tokens.error());
  }
  if (tokens->empty()) {
    log::Infof("Unsync: no synced credentials to remove");
    return Ok();
  }
  oauth::Environments envs = token_mgr_->GetOAuthConfig();
  std::vector<remote::UnsyncIdentity> identities;
  for (const auto& [key, token] : *tokens) {
    // A stored token may name an environment that is no longer configured or has no display name.
    // The key is shown instead, so the account can still be chosen for removal.
    auto env = envs.find(token.EnvKey);
    std::string display =
        env != envs.end() && !env->second.DisplayName.empty() ? env->second.DisplayName : token.EnvKey;
    identities.push_back({token.EnvKey, token.UserName, display});
  }
  // Sorts by display name, then by user name. The comparison is by bytes, so "Zeta" comes before
  // "alpha".
  std::sort(identities.begin(), identities.end(), [](const auto& a, const auto& b) {
    if (a.DisplayName != b.DisplayName) return a.DisplayName < b.DisplayName;
    return a.UserName < b.UserName;
  });
  auto selection = remote::PerformUnsyncSelection(identities);
  if (!selection.ok()) {
    log::Errorf("Unsync selection dialog failed: {}", selection.error());
    return Error::Wrap("unsync selection dialog failed", selection.error());
  }
  // Tested before the error text and the empty identity, so that a cancelled dialog keeps its own
  // error kind and is not reported as a plain failure.
  if (selection->Cancelled) {
    log::Infof("Unsync cancelled by user");
    return Error("unsync cancelled by user", types::kCancelledByUser);
  }
  if (!selection->Error.empty()) {
    log::Errorf("Unsync selection returned error: {}", selection->Error);
    return Error("unsync selection failed: " + selection->Error);
  }
  // Unsync would refuse an empty part as well; checking here makes the error point to the dialog.
  if (selection->EnvKey.empty() || selection->UserName.empty()) {
    log::Warnf("Unsync selection returned an empty identity");
    return Error("unsync selection returned an empty identity");
  }
  return Unsync(selection->EnvKey, selection->UserName);
}

// Does not ask whether OAuth is enabled or the region is configured. The typed form therefore
// reaches the service even where the dialog route would have stopped early.
Status Commands::Unsync(const std::string& region, const std::string& user) {
  log::Infof("[ENTRY] Unsync: env={}", region);
  if (region.empty() || user.empty()) {
    log::Errorf("Unsync rejected: env and user are required (env={:?} user={:?})", region, user);
    return Error("unsync needs an environment and a user");
  }
  if (Status s = p11svc_->Unsync(region, user); !s.ok()) {
    log::Errorf("Unsync failed for env={} user={}: {}", region, user, s.error());
    return Error::Wrap("unsync failed", s.error());
  }
  log::Infof("[EXIT] Unsync: success env={}", region);
  return Ok();
}

// The result shares ownership of both arguments, so the service and the token manager live at
// least as long as the commands object.
std::shared_ptr<AccountCommands> NewAccountCommands(std::shared_ptr<service::Service> svc,
                                                    std::shared_ptr<oauth::TokenManager> token_mgr) {
  return std::make_shared<Commands>(std::move(svc), std::move(token_mgr));
}

}  // namespace zorv::accounts
