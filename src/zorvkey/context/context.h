// Context: the module's PKCS#11 state machine: the one virtual slot with its
// token, the open sessions and each session's active operation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"
#include "zorvkey/context/session.h"
#include "zorvkey/service/service.h"
#include "zorvkey/oauth/token_manager.h"
#include "zorvkey/types/attribute.h"
#include "zorvkey/types/info.h"
#include "zorvkey/types/mechanism.h"

namespace zorv::context {

// Closes the stores' database; its counterpart opens it again.
using DbCloser = std::function<Status()>;
using DbOpener = std::function<Status()>;

class Context {
 public:
  Context(std::shared_ptr<service::Service> svc, std::shared_ptr<oauth::TokenManager> token_mgr,
          DbCloser db_closer, DbOpener db_opener);

  Status Initialize();
  Status Finalize();
  Result<types::Info> GetInfo();
  Result<std::vector<CK_SLOT_ID>> GetSlotList();
  Result<types::SlotInfo> GetSlotInfo(CK_SLOT_ID slot);
  Result<types::TokenInfo> GetTokenInfo(CK_SLOT_ID slot);
  Result<std::vector<types::Mechanism>> GetMechanismList(CK_SLOT_ID slot);
  Result<types::MechanismInfo> GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type);
  Result<CK_SESSION_HANDLE> OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify);
  Status CloseSession(CK_SESSION_HANDLE sh);
  Status CloseAllSessions(CK_SLOT_ID slot);
  Result<types::SessionInfo> GetSessionInfo(CK_SESSION_HANDLE sh);
  Status ValidateSlot(CK_SLOT_ID slot);
  Status ValidateSession(CK_SESSION_HANDLE sh);

  // Object search and attributes.
  Status FindObjectsInit(CK_SESSION_HANDLE sh, const std::vector<types::Attribute>& tmpl);
  Result<std::vector<CK_OBJECT_HANDLE>> FindObjects(CK_SESSION_HANDLE sh, CK_ULONG max_count);
  Status FindObjectsFinal(CK_SESSION_HANDLE sh);
  Result<std::vector<types::Attribute>> GetAttributeValue(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE oh,
                                                          const std::vector<CK_ATTRIBUTE_TYPE>& types);
  Status SetAttributeValue(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE oh, const std::vector<types::Attribute>& attrs);

  // Signing and digesting.
  Status SignInit(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type,
                  const types::MechanismParameter& param, CK_ULONG param_len);
  Status SignUpdate(CK_SESSION_HANDLE sh, const Bytes& part);
  Result<Bytes> Sign(CK_SESSION_HANDLE sh, const Bytes& data);
  Result<Bytes> SignFinal(CK_SESSION_HANDLE sh);
  Status DigestInit(CK_SESSION_HANDLE sh, CK_MECHANISM_TYPE type, const types::MechanismParameter& param,
                    CK_ULONG param_len);
  Status DigestUpdate(CK_SESSION_HANDLE sh, const Bytes& part);
  Result<Bytes> Digest(CK_SESSION_HANDLE sh, const Bytes& data);
  Result<Bytes> DigestFinal(CK_SESSION_HANDLE sh);

  // Login and the PIN commands.
  Status Login(CK_SESSION_HANDLE sh, const std::string& pin);
  Status Logout(CK_SESSION_HANDLE sh);
  Status HandleOAuthFlow(const std::string& pin);
  Status PerformOAuthIfEnabled();
  Status PerformOAuthForSpecificRegion(const std::string& region, const std::string& user);
  Status PerformUnsyncSelection();
  Status Unsync(const std::string& region, const std::string& user);

  // Local verification.
  Status VerifyInit(CK_SESSION_HANDLE sh, CK_MECHANISM_TYPE type, const types::MechanismParameter& param,
                    CK_ULONG param_len, CK_OBJECT_HANDLE key);
  Status VerifyUpdate(CK_SESSION_HANDLE sh, const Bytes& part);
  Status Verify(CK_SESSION_HANDLE sh, const Bytes& data, const Bytes& signature);
  Status VerifyFinal(CK_SESSION_HANDLE sh, const Bytes& signature);
  void AbortVerify(CK_SESSION_HANDLE sh);

 private:
  // The session, or nullptr; callers hold mutex_.
  Session* FindSession(CK_SESSION_HANDLE sh);
  // Takes the session's verification out of it, so that every verdict ends
  // the operation.
  Result<VerifyOperation> takeVerifyOperation(CK_SESSION_HANDLE sh);
  bool IsInitialized();

  std::shared_ptr<service::Service> p11svc_;
  std::shared_ptr<oauth::TokenManager> token_mgr_;
  std::mutex mutex_;
  std::shared_mutex init_mutex_;
  bool initialized_ = false;
  std::map<CK_SLOT_ID, types::SlotInfo> slots_;
  std::map<CK_SESSION_HANDLE, Session> sessions_;
  std::uint64_t session_counter_ = 0;
  DbCloser db_closer_;
  DbOpener db_opener_;
  // Set by Finalize once the database is closed; the next Initialize opens it.
  bool db_closed_ = false;
};

// Whether a PIN is one of the account-management commands.
bool isKELMCommandPIN(std::string_view pin);

// The return code a failed remote signature answers: the user's
// cancellation, a wrong PIN, a wrong one-time password, or a plain failure.
Error mapSignError(const Error& err);

}  // namespace zorv::context
