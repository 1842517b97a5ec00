// The account commands over the object service, the token manager and the
// sign-in and removal dialogs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "zorvkey/accounts/account_commands.h"
#include "zorvkey/oauth/token_manager.h"
#include "zorvkey/service/service.h"

namespace zorv::accounts {

// Whether two user names name one user under Unicode full case folding
// ("STRASSE" and "straße"); texts that are not UTF-8 fold ASCII only.
bool SameUserUnderCaseFolding(std::string_view a, std::string_view b);

class Commands : public AccountCommands {
 public:
  Commands(std::shared_ptr<service::Service> svc, std::shared_ptr<oauth::TokenManager> token_mgr);

  Status HandleOAuthFlow(const std::string& pin) override;
  // Sign in, choosing among all configured environments.
  Status PerformOAuthIfEnabled();
  // Sign in to one environment with the user as login hint.
  Status PerformOAuthForSpecificRegion(const std::string& region, const std::string& user);
  // Remove a signed-in account chosen in the removal dialog.
  Status PerformUnsyncSelection();
  // Remove the account's token and objects.
  Status Unsync(const std::string& region, const std::string& user);

 private:
  std::shared_ptr<service::Service> p11svc_;
  std::shared_ptr<oauth::TokenManager> token_mgr_;
};

std::shared_ptr<AccountCommands> NewAccountCommands(std::shared_ptr<service::Service> svc,
                                                    std::shared_ptr<oauth::TokenManager> token_mgr);

}  // namespace zorv::accounts
