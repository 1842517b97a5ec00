// The account a sign-in produced: the sign-in dialog's answer as a token
// record.
#pragma once

#include <string_view>

#include "common/result.h"
#include "zorvkey/store/token_details.h"

namespace zorv::oauth {

// The token record of the dialog's answer; an answer without a token or an
// environment is an error. The error texts never repeat the output.
Result<store::TokenDetails> parseOAuthOutput(std::string_view output);

// User name and user id from the access token's claims, where missing.
void populateTokenUserInfo(store::TokenDetails* token);

}  // namespace zorv::oauth
