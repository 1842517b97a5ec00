// Login and the PIN commands.
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"
#include "zorvkey/log/log.h"

namespace zorv::context {

Status Context::Login(CK_SESSION_HANDLE sh, const std::string& pin) {
  log::Debugf("[ENTRY] Login: sh={}", sh);
  log::Debugf("PIN received for login (length={})", pin.size());
  if (Status s = ValidateSession(sh); !s.ok()) {
    log::Debugf("[EXIT] Login: session validation failed");
    return s;
  }
  if (!pin.empty()) log::Infof("Treating non-command PIN as silent login (length={})", pin.size());
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) {
    log::Debugf("[EXIT] Login: session not found");
    return InvalidSessionErr;
  }
  s->LoggedIn = true;
  log::Debugf("[EXIT] Login: success");
  return Ok();
}

Status Context::Logout(CK_SESSION_HANDLE sh) {
  log::Debugf("[ENTRY] Logout: sh={}", sh);
  if (Status s = ValidateSession(sh); !s.ok()) {
    log::Debugf("[EXIT] Logout: session validation failed");
    return s;
  }
  {
    std::lock_guard lock(mutex_);
    Session* s = FindSession(sh);
    if (s == nullptr) {
      log::Debugf("[EXIT] Logout: session not found");
      return InvalidSessionErr;
    }
    s->LoggedIn = false;
    ++s->AuthGeneration;
  }
  p11svc_->ClearSADCache();
  log::Debugf("[EXIT] Logout: success");
  return Ok();
}

}  // namespace zorv::context
