// Object search and attribute access.
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"
#include "log/log.h"

namespace zorv::context {

Status Context::FindObjectsInit(CK_SESSION_HANDLE sh, const std::vector<types::Attribute>& tmpl) {
  log::Debugf("[ENTRY] FindObjectsInit: sh={}", sh);
  if (Status s = ValidateSession(sh); !s.ok()) {
    log::Debugf("[EXIT] FindObjectsInit: session validation failed");
    return s;
  }
  // Held across the search, which may synchronise with the platform.
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) {
    log::Debugf("[EXIT] FindObjectsInit: session not found");
    return InvalidSessionErr;
  }
  if (s->Operation != SessionOpType::kNone) {
    log::Debugf("[EXIT] FindObjectsInit: another operation active");
    return ActiveOperationErr;
  }
  auto handles = p11svc_->GetHandles(tmpl);
  if (!handles.ok()) {
    log::Errorf("failed to get handles, nested_error=\"{}\"", handles.error());
    log::Warnf("[EXIT] FindObjectsInit: GetHandles failed");
    return FunctionFailedErr;
  }
  std::size_t found = handles->size();
  s->Operation = SessionOpType::kFind;
  s->FindOp.SessionHandle = sh;
  s->FindOp.Iterator = types::UintIterator(std::move(handles).value());
  log::Debugf("[EXIT] FindObjectsInit: success, found={}", found);
  return Ok();
}

Result<std::vector<CK_OBJECT_HANDLE>> Context::FindObjects(CK_SESSION_HANDLE sh, CK_ULONG max_count) {
  log::Debugf("[ENTRY] FindObjects: sh={}, cnt={}", sh, max_count);
  if (Status s = ValidateSession(sh); !s.ok()) {
    log::Debugf("[EXIT] FindObjects: session validation failed");
    return s.error();
  }
  std::vector<CK_OBJECT_HANDLE> out;
  {
    std::lock_guard lock(mutex_);
    Session* s = FindSession(sh);
    if (s == nullptr) {
      log::Debugf("[EXIT] FindObjects: session not found");
      return InvalidSessionErr;
    }
    if (s->Operation != SessionOpType::kFind) {
      log::Debugf("[EXIT] FindObjects: operation not initialized");
      return OperationNotInitializedErr;
    }
    while (out.size() < max_count && s->FindOp.Iterator.HasNext()) out.push_back(s->FindOp.Iterator.Next());
  }
  log::Debugf("[EXIT] FindObjects: success, returned={}", out.size());
  return out;
}

Status Context::FindObjectsFinal(CK_SESSION_HANDLE sh) {
  log::Debugf("[ENTRY] FindObjectsFinal: sh={}", sh);
  if (Status s = ValidateSession(sh); !s.ok()) {
    log::Debugf("[EXIT] FindObjectsFinal: session validation failed");
    return s;
  }
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) {
    log::Debugf("[EXIT] FindObjectsFinal: session not found");
    return InvalidSessionErr;
  }
  if (s->Operation != SessionOpType::kFind) {
    log::Debugf("[EXIT] FindObjectsFinal: operation not initialized");
    return OperationNotInitializedErr;
  }
  s->Operation = SessionOpType::kNone;
  s->FindOp = FindOperation{};
  log::Debugf("[EXIT] FindObjectsFinal: success");
  return Ok();
}

Result<std::vector<types::Attribute>> Context::GetAttributeValue(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE oh,
                                                                 const std::vector<CK_ATTRIBUTE_TYPE>& types) {
  if (Status s = ValidateSession(sh); !s.ok()) return s.error();
  auto attrs = p11svc_->GetAttributes(oh, types);
  if (!attrs.ok()) {
    log::Errorf("failed to get atttribute(s) value, attribute_ids=[{}] nested_error=\"{}\"",
                fmt::join(types, " "), attrs.error());
    return FunctionFailedErr;
  }
  // A reply with nothing held may come from a handle that names no object:
  // say so rather than answer a list of absent attributes.
  bool any_valid = false;
  for (const auto& a : *attrs) any_valid = any_valid || a.Valid;
  if (!any_valid) {
    auto exists = p11svc_->HasObject(oh);
    if (!exists.ok()) {
      log::Errorf("failed to get atttribute(s) value, attribute_ids=[{}] nested_error=\"{}\"",
                  fmt::join(types, " "), exists.error());
      return FunctionFailedErr;
    }
    if (!*exists) return ObjectHandleInvalidErr;
  }
  return attrs;
}

Status Context::SetAttributeValue(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE oh,
                                  const std::vector<types::Attribute>& attrs) {
  if (Status s = ValidateSession(sh); !s.ok()) return s;
  if (attrs.empty()) return Ok();
  return p11svc_->SetAttributes(oh, attrs);
}

}  // namespace zorv::context
