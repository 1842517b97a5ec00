// Context: the module's PKCS#11 state machine: the one virtual slot with its
// token, the open sessions and each session's active operation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"
#include "zorvkey/accounts/account_commands.h"
#include "zorvkey/context/op_trace.h"
#include "zorvkey/context/session.h"
#include "zorvkey/service/service.h"
#include "zorvkey/types/attribute.h"
#include "zorvkey/types/info.h"
#include "zorvkey/types/mechanism.h"

namespace zorv::context {

// Closes the stores' database; its counterpart opens it again.
using DbCloser = std::function<Status()>;
using DbOpener = std::function<Status()>;

class Context {
 public:
  // accounts runs the login path's account commands; without it a command
  // PIN fails. before_find_objects runs first in every C_FindObjects.
  Context(std::shared_ptr<service::Service> svc, std::shared_ptr<accounts::AccountCommands> accounts,
          DbCloser db_closer, DbOpener db_opener, std::function<void()> before_find_objects = {});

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
  void BeforeFindObjects();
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

  // Login; a few PIN texts run account commands instead.
  Status Login(CK_SESSION_HANDLE sh, const std::string& pin);
  Status Logout(CK_SESSION_HANDLE sh);

  // Local verification.
  Status VerifyInit(CK_SESSION_HANDLE sh, CK_MECHANISM_TYPE type, const types::MechanismParameter& param,
                    CK_ULONG param_len, CK_OBJECT_HANDLE key);
  Status VerifyUpdate(CK_SESSION_HANDLE sh, const Bytes& part);
  Status Verify(CK_SESSION_HANDLE sh, const Bytes& data, const Bytes& signature);
  Status VerifyFinal(CK_SESSION_HANDLE sh, const Bytes& signature);
  void AbortVerify(CK_SESSION_HANDLE sh);

 private:
  // A session found for one operation; the Context lock is held while this
  // lives.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    Session* session = nullptr;
    Session* operator->() const { return session; }
    template <class Op>
    Op& op() const {
      return std::get<Op>(session->Op);
    }
    template <class Op>
    void Start(Op op) const {
      session->Op = std::move(op);
    }
    // The operation ends: nothing is active, its state is dropped.
    void End() const { session->Op = std::monostate{}; }
  };

  // The one way into a session: the module must be initialized and the
  // handle open (else "session validation failed"), and when `needs` is
  // given the session's operation must be that one ("operation not
  // initialized") or, for kNone, none at all ("another operation active").
  Result<Locked> Enter(const OpTrace& trace, CK_SESSION_HANDLE sh,
                       std::optional<SessionOpType> needs = std::nullopt);
  // The session again after the lock was let go, or nullopt when it has
  // been closed meanwhile.
  std::optional<Locked> Reenter(CK_SESSION_HANDLE sh);
  // Sign and SignFinal: the data (none for SignFinal) joins the hash, the
  // service signs once, and Sign keeps the signature for the SignFinal that
  // ends the operation.
  Result<Bytes> Signature(const OpTrace& trace, CK_SESSION_HANDLE sh, const Bytes* data, bool final);
  // Takes the session's verification out of it, so that every verdict ends
  // the operation.
  Result<VerifyOperation> takeVerifyOperation(CK_SESSION_HANDLE sh);
  Session* FindSession(CK_SESSION_HANDLE sh);
  bool IsInitialized();

  std::shared_ptr<service::Service> p11svc_;
  std::shared_ptr<accounts::AccountCommands> accounts_;
  std::mutex mutex_;
  std::shared_mutex init_mutex_;
  bool initialized_ = false;
  std::map<CK_SLOT_ID, types::SlotInfo> slots_;
  std::map<CK_SESSION_HANDLE, Session> sessions_;
  std::uint64_t session_counter_ = 0;
  DbCloser db_closer_;
  DbOpener db_opener_;
  std::function<void()> before_find_objects_;
  // Set by Finalize once the database is closed; the next Initialize opens it.
  bool db_closed_ = false;
};

}  // namespace zorv::context
