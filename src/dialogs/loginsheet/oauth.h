// The authorisation request and the token exchange, shared by the
// program's flows and its tests.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "dialogs/loginsheet/loginsheet.h"

namespace zorv::loginsheet {

// The parts of a URL the program looks at; nullopt when it does not parse.
struct UrlParts {
  std::string scheme;  // as written
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // empty when the URL names none
};
Result<UrlParts> ParseURL(const std::string& url);

// `url` with its whole query replaced by `query` (already encoded).
Result<std::string> ReplaceQuery(const std::string& url, const std::string& query);

// Go's %q of a text: double quotes, backslash escapes.
std::string Quoted(std::string_view text);

// One pending sign-in, keyed by its state.
struct OAuthSession {
  std::string EnvKey;
  std::string CodeVerifier;
  std::string TokenURL;
  std::string ClientID;
  std::string RedirectURI;
};

// The code exchanged at the session's token endpoint: the result, or the
// failure text.
Result<OAuthResult> ExchangeCodeForTokens(const std::string& code, const OAuthSession& session, const Log& log);

}  // namespace zorv::loginsheet
