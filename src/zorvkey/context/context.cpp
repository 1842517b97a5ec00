#include "zorvkey/context/context.h"

#include "zorvkey/context/p11_error.h"
#include "log/log.h"
#include "zorvkey/types/mechanism.h"

namespace zorv::context {
namespace {

constexpr CK_ULONG kAllOnes = ~CK_ULONG{0};

types::SlotInfo MakeSlotInfo() {
  types::SlotInfo s;
  s.SlotDescription = "Brightseal PKCS#11 Virtual Slot";
  s.ManufacturerID = "Velkor, Inc";
  s.Flags = CKF_TOKEN_PRESENT;
  return s;
}

types::TokenInfo MakeTokenInfo() {
  types::TokenInfo t;
  t.Label = "Brightseal Vuroriz Signer";
  t.ManufacturerID = "Velkor, Inc";
  t.Model = "Brightseal";
  t.SerialNumber = "BSQ0123456789";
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

Context::Context(std::shared_ptr<service::Service> svc, std::shared_ptr<oauth::TokenManager> token_mgr,
                 DbCloser db_closer, DbOpener db_opener)
    : p11svc_(std::move(svc)),
      token_mgr_(std::move(token_mgr)),
      db_closer_(std::move(db_closer)),
      db_opener_(std::move(db_opener)) {}

bool Context::IsInitialized() {
  std::shared_lock lock(init_mutex_);
  return initialized_;
}

Session* Context::FindSession(CK_SESSION_HANDLE sh) {
  auto it = sessions_.find(sh);
  return it == sessions_.end() ? nullptr : &it->second;
}

Status Context::Initialize() {
  log::Debugf("[ENTRY] Initialize");
  std::unique_lock init_lock(init_mutex_);
  if (initialized_) {
    log::Debugf("[EXIT] Initialize: already initialized");
    return CryptokiAlreadyInitializedErr;
  }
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
  slots_[0] = MakeSlotInfo();
  log::Debugf("[EXIT] Initialize: success");
  return Ok();
}

Status Context::Finalize() {
  log::Debugf("[ENTRY] Finalize");
  std::unique_lock init_lock(init_mutex_);
  if (!initialized_) {
    log::Debugf("[EXIT] Finalize: not initialized");
    return CryptokiNotInitializedErr;
  }
  std::lock_guard lock(mutex_);
  initialized_ = false;
  if (db_closer_) {
    Status closed = db_closer_();
    if (!closed.ok()) {
      log::Warnf("Failed to close database during Finalize: {}", closed.error());
    } else {
      log::Debugf("Database closed and WAL checkpointed during Finalize");
    }
    db_closed_ = true;
  }
  log::Debugf("[EXIT] Finalize: success");
  return Ok();
}

Result<types::Info> Context::GetInfo() {
  log::Debugf("[ENTRY] GetInfo");
  if (!IsInitialized()) {
    log::Debugf("[EXIT] GetInfo: not initialized");
    return CryptokiNotInitializedErr;
  }
  types::Info info;
  info.CryptokiVersion = {3, 0};
  info.ManufacturerID = "Velkor, Inc";
  info.Flags = 0;
  info.LibraryDescription = "Brightseal PKCS#11 Library";
  info.LibraryVersion = {0, 1};
  log::Debugf("[EXIT] GetInfo: success");
  return info;
}

Result<std::vector<CK_SLOT_ID>> Context::GetSlotList() {
  log::Debugf("[ENTRY] GetSlotList");
  if (!IsInitialized()) {
    log::Debugf("[EXIT] GetSlotList: not initialized");
    return CryptokiNotInitializedErr;
  }
  log::Debugf("[EXIT] GetSlotList: success");
  return std::vector<CK_SLOT_ID>{0};
}

Result<types::SlotInfo> Context::GetSlotInfo(CK_SLOT_ID slot) {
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

Result<CK_SESSION_HANDLE> Context::OpenSession(CK_SLOT_ID slot, CK_FLAGS /*flags*/, void* /*application*/,
                                               CK_NOTIFY /*notify*/) {
  log::Debugf("[ENTRY] OpenSession: slotID={}", slot);
  if (Status s = ValidateSlot(slot); !s.ok()) {
    log::Debugf("[EXIT] OpenSession: slot validation failed");
    return s.error();
  }
  CK_SESSION_HANDLE handle = 0;
  {
    std::lock_guard lock(mutex_);
    handle = ++session_counter_;
    Session& s = sessions_[handle];
    s.Handle = handle;
    s.SlotID = slot;
  }
  log::Debugf("[EXIT] OpenSession: success, sessionHandle={}", handle);
  return handle;
}

Status Context::CloseSession(CK_SESSION_HANDLE sh) {
  log::Debugf("[ENTRY] CloseSession: sh={}", sh);
  if (Status s = ValidateSession(sh); !s.ok()) {
    log::Debugf("[EXIT] CloseSession: session validation failed");
    return s;
  }
  {
    std::lock_guard lock(mutex_);
    sessions_.erase(sh);
  }
  log::Debugf("[EXIT] CloseSession: success");
  return Ok();
}

Status Context::CloseAllSessions(CK_SLOT_ID slot) {
  if (Status s = ValidateSlot(slot); !s.ok()) return s;
  std::lock_guard lock(mutex_);
  std::vector<CK_SESSION_HANDLE> handles;
  for (const auto& [h, s] : sessions_) {
    if (s.SlotID == slot) handles.push_back(h);
  }
  for (CK_SESSION_HANDLE h : handles) sessions_.erase(h);
  return Ok();
}

Result<types::SessionInfo> Context::GetSessionInfo(CK_SESSION_HANDLE sh) {
  if (Status s = ValidateSession(sh); !s.ok()) return s.error();
  std::lock_guard lock(mutex_);
  Session* s = FindSession(sh);
  if (s == nullptr) return InvalidSessionErr;
  types::SessionInfo info;
  info.SlotID = s->SlotID;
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

Status Context::ValidateSession(CK_SESSION_HANDLE sh) {
  if (!IsInitialized()) return CryptokiNotInitializedErr;
  std::lock_guard lock(mutex_);
  if (sessions_.find(sh) == sessions_.end()) return InvalidSessionErr;
  return Ok();
}

}  // namespace zorv::context
