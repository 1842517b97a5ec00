/*
 * Keeps the initialization, slot and session state behind the PKCS#11 calls, and hands locked
 * sessions to the operations. Session operations go through Enter, which checks initialization,
 * finds the handle under mutex_ and returns the lock together with the session pointer.
 * init_mutex_ guards initialized_ and db_closed_, while mutex_ guards the slot and session maps;
 * where both are held, init_mutex_ is taken first. Finalize closes the database and the next
 * Initialize opens it again.
 */
#include "zorvkey/context/context.h"

#include "log/log.h"
#include "zorvkey/context/p11_error.h"
#include "zorvkey/types/mechanism.h"
#include "zorvkey/types/product.h"

namespace zorv::context {
namespace {

// The all-bits-set value is what PKCS#11 calls CK_UNAVAILABLE_INFORMATION: the session and memory
// counts below are reported as unknown, not as huge numbers.
constexpr CK_ULONG kAllOnes = ~CK_ULONG{0};

types::SlotInfo MakeSlotInfo() {
  types::SlotInfo s;
  s.SlotDescription = std::string(types::product::kSlotDescription);
  s.ManufacturerID = std::string(types::product::kManufacturerID);
  s.Flags = CKF_TOKEN_PRESENT;
  return s;
}

types::TokenInfo MakeTokenInfo() {
  types::TokenInfo t;
  t.Label = std::string(types::product::kTokenLabel);
  t.ManufacturerID = std::string(types::product::kManufacturerID);
  t.Model = std::string(types::product::kTokenModel);
  t.SerialNumber = std::string(types::product::kTokenSerialNumber);
  t.Flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_RESTORE_KEY_NOT_NEEDED | CKF_TOKEN_INITIALIZED;
  t.MaxSessionCount = CK_EFFECTIVELY_INFINITE;
  t.SessionCount = kAllOnes;
  t.MaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  t.RwSessionCount = kAllOnes;
  t.MaxPinLen = 255;
  t.MinPinLen = 4;
  t.TotalPublicMemory = kAllOnes;
  t.FreePublicMemory = kAllOnes;
  t.TotalPrivateMemory = kAllOnes;
  t.FreePrivateMemory = kAllOnes;
  return t;
}

}  // namespace

Context::Context(std::shared_ptr<service::Service> svc, std::shared_ptr<accounts::AccountCommands> accounts,
                 DbCloser db_closer, DbOpener db_opener, std::function<void()> before_find_objects)
    : p11svc_(std::move(svc)),
      accounts_(std::move(accounts)),
      db_closer_(std::move(db_closer)),
      db_opener_(std::move(db_opener)),
      before_find_objects_(std::move(before_find_objects)) {}

// Must not be called with mutex_ held: Initialize and Finalize take init_mutex_ before mutex_, and
// the reverse order could deadlock with them.
bool Context::IsInitialized() {
  std::shared_lock lock(init_mutex_);
  return initialized_;
}

// The caller must hold mutex_ for as long as it uses the pointer. Opening or closing other
// sessions does not move the entry, because std::map nodes stay in place.
Session* Context::FindSession(CK_SESSION_HANDLE sh) {
  auto it = sessions_.find(sh);
  return it == sessions_.end() ? nullptr : &it->second;
}

// On success the lock moves into the result, so other threads cannot close the session until that
// result is destroyed. mutex_ is not recursive: a thread still holding a Locked must not call
// Enter, Reenter or ValidateSlot.
Result<Context::Locked> Context::Enter(const OpTrace& trace, CK_SESSION_HANDLE sh,
                                       std::optional<SessionOpType> needs) {
  if (!IsInitialized()) return trace.Fail("session validation failed", CryptokiNotInitializedErr);
  std::unique_lock lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) return trace.Fail("session validation failed", InvalidSessionErr);
  // With kNone asked and a digest running, the answer is ActiveOperationErr; with kFind asked and
  // nothing running, it is OperationNotInitializedErr. Without `needs` the active operation does
  // not matter, as for CloseSession.
  if (needs) {
    SessionOpType active = s->OperationType();
    if (*needs == SessionOpType::kNone && active != SessionOpType::kNone) {
      return trace.Fail("another operation active", ActiveOperationErr);
    }
    if (*needs != SessionOpType::kNone && active != *needs) {
      return trace.Fail("operation not initialized", OperationNotInitializedErr);
    }
  }
  return Locked{std::move(lock), s};
}

// Looks the handle up afresh, since a Session pointer kept from before the lock was released may
// name an erased entry. Neither initialization nor the active operation is checked again.
std::optional<Context::Locked> Context::Reenter(CK_SESSION_HANDLE sh) {
  std::unique_lock lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) return std::nullopt;
  return Locked{std::move(lock), s};
}

// init_mutex_ is held exclusively throughout, so db_opener_ must not call back into this Context.
// If reopening fails, initialized_ stays false and db_closed_ stays true, so a later Initialize
// tries again.
Status Context::Initialize() {
  OpTrace trace("Initialize");
  std::unique_lock init_lock(init_mutex_);
  if (initialized_) return trace.Fail("already initialized", CryptokiAlreadyInitializedErr);
  // A Finalize closed the database; the stores need it open again.
  if (db_closed_ && db_opener_) {
    Status reopened = db_opener_();
    if (!reopened.ok()) {
      log::Errorf("Failed to reopen database during Initialize: {}", reopened.error());
      return FunctionFailedErr;
    }
    log::Debugf("Database reopened during Initialize");
  }
  db_closed_ = false;
  std::lock_guard lock(mutex_);
  initialized_ = true;
  // The key must match the ID GetSlotList returns. Until the first Initialize slots_ is empty.
  slots_[0] = MakeSlotInfo();
  trace.Done();
  return Ok();
}

Status Context::Finalize() {
  OpTrace trace("Finalize");
  std::unique_lock init_lock(init_mutex_);
  if (!initialized_) return trace.Fail("not initialized", CryptokiNotInitializedErr);
  // Waits for an operation that holds a Locked to finish before the database is closed under it.
  std::lock_guard lock(mutex_);
  initialized_ = false;
  if (db_closer_) {
    // A failed close is only logged; Finalize still answers Ok. Without a db_closer_, db_closed_
    // stays false and the next Initialize does not call db_opener_.
    Status closed = db_closer_();
    if (!closed.ok()) {
      log::Warnf("Failed to close database during Finalize: {}", closed.error());
    } else {
      log::Debugf("Database closed and WAL checkpointed during Finalize");
    }
    db_closed_ = true;
  }
  trace.Done();
  return Ok();
}

Result<types::Info> Context::GetInfo() {
  OpTrace trace("GetInfo");
  if (!IsInitialized()) return trace.Fail("not initialized", CryptokiNotInitializedErr);
  types::Info info;
  info.CryptokiVersion = {3, 0};
  info.ManufacturerID = std::string(types::product::kManufacturerID);
  info.Flags = 0;
  info.LibraryDescription = std::string(types::product::kLibraryDescription);
  info.LibraryVersion = {0, 1};
  trace.Done();
  return info;
}

Result<std::vector<CK_SLOT_ID>> Context::GetSlotList() {
  OpTrace trace("GetSlotList");
  if (!IsInitialized()) return trace.Fail("not initialized", CryptokiNotInitializedErr);
  trace.Done();
  return std::vector<CK_SLOT_ID>{0};
}

Result<types::SlotInfo> Context::GetSlotInfo(CK_SLOT_ID slot) {
  // ValidateSlot takes and releases mutex_ itself, so it has to run before the lock below. The
  // slot is then looked up again because the lock was let go in between.
  if (Status s = ValidateSlot(slot); !s.ok()) return s.error();
  std::lock_guard lock(mutex_);
  auto it = slots_.find(slot);
  if (it == slots_.end()) return InvalidSlotErr;
  return it->second;
}

Result<types::TokenInfo> Context::GetTokenInfo(CK_SLOT_ID slot) {
  if (Status s = ValidateSlot(slot); !s.ok()) return s.error();
  return MakeTokenInfo();
}

Result<std::vector<types::Mechanism>> Context::GetMechanismList(CK_SLOT_ID slot) {
  if (Status s = ValidateSlot(slot); !s.ok()) return s.error();
  std::vector<types::Mechanism> out;
  for (const auto& [type, mech] : types::Mechanisms()) out.push_back(mech);
  return out;
}

Result<types::MechanismInfo> Context::GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type) {
  if (Status s = ValidateSlot(slot); !s.ok()) return s.error();
  const auto& table = types::Mechanisms();
  auto it = table.find(type);
  if (it == table.end()) return InvalidMechanismErr;
  return it->second.Info;
}

// The flags, application pointer and notify callback are ignored, so they have no effect on the
// session.
Result<CK_SESSION_HANDLE> Context::OpenSession(CK_SLOT_ID slot, CK_FLAGS /*flags*/, void* /*application*/,
                                               CK_NOTIFY /*notify*/) {
  OpTrace trace("OpenSession", "slotID={}", slot);
  if (Status s = ValidateSlot(slot); !s.ok()) return trace.Fail("slot validation failed", s.error());
  CK_SESSION_HANDLE handle = 0;
  {
    std::lock_guard lock(mutex_);
    // Incremented before use, so the first handle is 1 and 0, the PKCS#11 invalid handle, is not
    // given out first. Finalize does not reset the counter, so handles keep counting up across a
    // new Initialize.
    handle = ++session_counter_;
    Session& s = sessions_[handle];
    s.Handle = handle;
    s.SlotID = slot;
  }
  trace.Done("sessionHandle={}", handle);
  return handle;
}

Status Context::CloseSession(CK_SESSION_HANDLE sh) {
  OpTrace trace("CloseSession", "sh={}", sh);
  auto s = Enter(trace, sh);
  if (!s.ok()) return s.error();
  // Destroys the Session along with any operation active in it. From here s->session dangles, and
  // only the lock in s may still be used.
  sessions_.erase(sh);
  trace.Done();
  return Ok();
}

Status Context::CloseAllSessions(CK_SLOT_ID slot) {
  if (Status s = ValidateSlot(slot); !s.ok()) return s;
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [slot](const auto& entry) { return entry.second.SlotID == slot; });
  return Ok();
}

// Only SlotID is read from the session; the state and flags are the same for each open session.
Result<types::SessionInfo> Context::GetSessionInfo(CK_SESSION_HANDLE sh) {
  auto s = Enter(OpTrace::Silent(), sh);
  if (!s.ok()) return s.error();
  types::SessionInfo info;
  info.SlotID = s->session->SlotID;
  info.State = CKS_RW_USER_FUNCTIONS;
  info.Flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
  info.DeviceError = 0;
  return info;
}

Status Context::ValidateSlot(CK_SLOT_ID slot) {
  if (!IsInitialized()) return CryptokiNotInitializedErr;
  std::lock_guard lock(mutex_);
  if (slots_.find(slot) == slots_.end()) return InvalidSlotErr;
  return Ok();
}

// The lock is released on return, so this checks the handle without keeping the session open for
// what the caller does next.
Status Context::ValidateSession(CK_SESSION_HANDLE sh) {
  auto s = Enter(OpTrace::Silent(), sh);
  return s.ok() ? Ok() : Status(s.error());
}

}  // namespace zorv::context
