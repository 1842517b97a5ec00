// Login and Logout. The token has no PIN of its own: any PIN logs in, and a
// few command texts passed as the PIN manage the signed-in accounts instead
// (accounts/).
#include "log/log.h"
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"

namespace zorv::context {

Status Context::Login(CK_SESSION_HANDLE sh, const std::string& pin) {
  OpTrace trace("Login", "sh={}", sh);
  log::Debugf("PIN received for login (length={})", pin.size());
  if (auto s = Enter(trace, sh); !s.ok()) return s.error();
  bool command = accounts::isKELMCommandPIN(pin);
  if (!pin.empty() && !command) log::Infof("Treating non-command PIN as silent login (length={})", pin.size());
  if (command) {
    // Dialogs and the platform may take minutes: no lock is held.
    Status done = accounts_ ? accounts_->HandleOAuthFlow(pin) : Status(FunctionFailedErr);
    if (!done.ok()) return trace.Fail("OAuth flow failed", done.error());
  }
  {
    auto s = Reenter(sh);
    if (!s) return trace.Fail("session not found", InvalidSessionErr);
    s->session->LoggedIn = true;
    if (command) ++s->session->AuthGeneration;
  }
  if (command) p11svc_->ClearSADCache();
  trace.Done();
  return Ok();
}

Status Context::Logout(CK_SESSION_HANDLE sh) {
  OpTrace trace("Logout", "sh={}", sh);
  {
    auto s = Enter(trace, sh);
    if (!s.ok()) return s.error();
    s->session->LoggedIn = false;
    ++s->session->AuthGeneration;
  }
  p11svc_->ClearSADCache();
  trace.Done();
  return Ok();
}

}  // namespace zorv::context
