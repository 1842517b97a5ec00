// The account commands of the login path: PIN texts that sign in to the
// configured environments or remove a signed-in account instead of logging
// in.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace zorv::accounts {

// Whether a PIN is one of the commands: "KELM_ALL_REGIONS", "KELM_UNSYNC",
// "KELM_UNSYNC/<region>/<user>", or any other text with a "/" in it
// ("<region>/<user>").
bool isKELMCommandPIN(std::string_view pin);

class AccountCommands {
 public:
  virtual ~AccountCommands() = default;
  // Runs the command a PIN names. A cancelled choice fails with an error of
  // kind types::kCancelledByUser; every other failure is plain.
  virtual Status HandleOAuthFlow(const std::string& pin) = 0;
};

}  // namespace zorv::accounts
