// What the module and the account-removal dialog (dropsheet) exchange: the
// signed-in accounts on its standard input, the choice on its output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zorv::dialog_protocol {

// One account the dialog lists.
struct Identity {
  std::string EnvKey;       // "env_key"
  std::string UserName;     // "user_name"
  std::string DisplayName;  // "display_name"
  bool operator==(const Identity&) const = default;
};

// The dialog's answer.
struct Selection {
  std::string EnvKey;      // "env_key"
  std::string UserName;    // "user_name"
  bool Cancelled = false;  // "cancelled", left out when false
  std::string Error;       // "error", left out when empty
  bool operator==(const Selection&) const = default;
};

// A JSON array of identities, members in the order above.
std::string WriteIdentities(const std::vector<Identity>& identities);
Result<std::vector<Identity>> ParseIdentities(std::string_view text);

Result<Selection> ParseSelection(std::string_view text);
std::string WriteSelection(const Selection& selection);

}  // namespace zorv::dialog_protocol
