// Object search and attribute access.
#include "log/log.h"
#include "zorvkey/context/context.h"
#include "zorvkey/context/p11_error.h"

namespace zorv::context {

// Takes no lock itself. The check matters because the hook is optional, and calling an empty
// std::function throws.
void Context::BeforeFindObjects() {
  if (before_find_objects_) before_find_objects_();
}

Status Context::FindObjectsInit(CK_SESSION_HANDLE sh, const std::vector<types::Attribute>& tmpl) {
  OpTrace trace("FindObjectsInit", "sh={}", sh);
  // Held across the search, which may synchronise with the platform.
  auto s = Enter(trace, sh, SessionOpType::kNone);
  if (!s.ok()) return s.error();
  // The full list of matches is fetched here, and FindObjects only steps through it. If this fails
  // no operation has started, so FindObjectsInit can be called again directly.
  auto handles = p11svc_->GetHandles(tmpl);
  if (!handles.ok()) {
    log::Errorf("failed to get handles, nested_error=\"{}\"", handles.error());
    return trace.Fail("GetHandles failed", FunctionFailedErr, log::Level::kWarning);
  }
  // Counted before the handles are moved into the iterator.
  std::size_t found = handles->size();
  s->Start(FindOperation{sh, types::UintIterator(std::move(handles).value())});
  trace.Done("found={}", found);
  return Ok();
}

// The position lives in the session's iterator, so calls continue where the last one stopped. With
// 5 matches and max_count 2 they return 2, 2, 1 and then 0 handles; the search stays active until
// FindObjectsFinal.
Result<std::vector<CK_OBJECT_HANDLE>> Context::FindObjects(CK_SESSION_HANDLE sh, CK_ULONG max_count) {
  OpTrace trace("FindObjects", "sh={}, cnt={}", sh, max_count);
  std::vector<CK_OBJECT_HANDLE> out;
  {
    auto s = Enter(trace, sh, SessionOpType::kFind);
    if (!s.ok()) return s.error();
    types::UintIterator& it = s->op<FindOperation>().Iterator;
    while (out.size() < max_count && it.HasNext()) out.push_back(it.Next());
  }
  trace.Done("returned={}", out.size());
  return out;
}

Status Context::FindObjectsFinal(CK_SESSION_HANDLE sh) {
  OpTrace trace("FindObjectsFinal", "sh={}", sh);
  auto s = Enter(trace, sh, SessionOpType::kFind);
  if (!s.ok()) return s.error();
  s->End();
  trace.Done();
  return Ok();
}

Result<std::vector<types::Attribute>> Context::GetAttributeValue(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE oh,
                                                                 const std::vector<CK_ATTRIBUTE_TYPE>& types) {
  if (Status s = ValidateSession(sh); !s.ok()) return s.error();
  // Read whatever the session has active, holding no lock.
  auto attrs = p11svc_->GetAttributes(oh, types);
  if (!attrs.ok()) {
    log::Errorf("failed to get atttribute(s) value, attribute_ids=[{}] nested_error=\"{}\"",
                fmt::join(types, " "), attrs.error());
    return FunctionFailedErr;
  }
  // A reply with nothing held may come from a handle that names no object:
  // say so rather than answer a list of absent attributes.
  bool any_valid = false;
  // One valid attribute is enough to return the whole reply, with the others still marked as not
  // valid. An empty reply counts as nothing held.
  for (const auto& a : *attrs) any_valid = any_valid || a.Valid;
  if (!any_valid) {
    // This second query runs only when nothing was valid. An existing object then still gets its
    // list of absent attributes.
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
  // An empty list succeeds without the object handle being looked at.
  if (attrs.empty()) return Ok();
  // Runs without the Context lock, and passes the service's own error on instead of replacing it
  // with FunctionFailedErr as GetAttributeValue does.
  return p11svc_->SetAttributes(oh, attrs);
}

}  // namespace zorv::context
