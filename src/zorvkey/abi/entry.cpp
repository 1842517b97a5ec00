// The exported PKCS#11 entry points. Each implemented entry checks that the
// module is set up, checks and copies the host's arguments, calls the
// Context, writes results back and turns errors into return codes; no
// exception ever reaches the host.
#include <cstring>
#include <exception>
#include <string>

#include "log/log.h"
#include "zorvkey/abi/function_table.h"
#include "zorvkey/abi/marshal.h"
#include "zorvkey/abi/module.h"
#include "zorvkey/context/p11_error.h"
#include "zorvkey/types/pkcs11.h"

// extern "C" keeps the plain names that hosts look up, and default visibility exports them even
// from a library built with hidden symbols.
#define ZORV_EXPORT extern "C" __attribute__((visibility("default")))

namespace zorv::abi {
namespace {

using context::Context;

// A CK_RV has no room for text, so the detail goes to the debug log and the host gets only the
// code.
CK_RV HandleP11Error(const Error& e) {
  log::Debugf("handling pkcs11 error, error=\"{}\"", e.Detailed());
  return context::ErrorCode(e);
}

// Logging can throw too, for instance when memory runs out. That is swallowed, because an
// exception leaving a noexcept function would end the host process.
CK_RV Recovered(const char* details) noexcept {
  try {
    log::Warnf("panic recovered, details=\"{}\"", details);
  } catch (...) {
  }
  return CKR_FUNCTION_FAILED;
}

// Runs an implemented entry's body with the set-up check and the fault
// guard.
template <class Body>
CK_RV Guarded(Body&& body) noexcept {
  // The lookup of the Context is inside the try as well, so a throw from it is caught like one
  // from the body. Bodies get a reference and need no null check of their own.
  try {
    Context* ctx = ModuleContext();
    // Comes before the body's argument checks: C_GetInfo with a null pointer on a module that is
    // not set up gives CKR_CRYPTOKI_NOT_INITIALIZED, not CKR_ARGUMENTS_BAD.
    if (ctx == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return body(*ctx);
  } catch (const std::exception& e) {
    return Recovered(e.what());
  } catch (...) {
    return Recovered("unknown exception");
  }
}

CK_RV ToRV(const Status& s) { return s.ok() ? CKR_OK : HandleP11Error(s.error()); }

void CopyVersion(CK_VERSION* dst, const types::Version& v) {
  dst->major = v.Major;
  dst->minor = v.Minor;
}

// Writes a list with the size-query convention of C_GetSlotList and
// C_GetMechanismList.
template <class T>
CK_RV WriteList(const std::vector<T>& items, CK_ULONG* out, CK_ULONG* count) {
  // With three items, a null out sets the count to 3 and succeeds. A count of 2 gives
  // CKR_BUFFER_TOO_SMALL, sets the count to 3 and writes no item. A count of 5 writes three and
  // lowers the count to 3. The count pointer itself must not be null; both callers check it first.
  if (out == nullptr) {
    *count = items.size();
    return CKR_OK;
  }
  if (*count < items.size()) {
    *count = items.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = items[i];
  *count = items.size();
  return CKR_OK;
}

}  // namespace
}  // namespace zorv::abi

using namespace zorv;        // NOLINT
using namespace zorv::abi;   // NOLINT

// --- General purpose -----------------------------------------------------

ZORV_EXPORT CK_RV C_Initialize(CK_VOID_PTR /*pInitArgs*/) {
  // Guarded cannot be used here, as it refuses a missing Context and this is the call that
  // assembles one. The same two handlers are therefore repeated below.
  try {
    bool failed_now = false;
    context::Context* ctx = EnsureAssembled(&failed_now);
    // Tested before the pointer: a set flag gives CKR_FUNCTION_FAILED, and only a null Context
    // without it is reported as not initialized.
    if (failed_now) return CKR_FUNCTION_FAILED;
    if (ctx == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return ToRV(ctx->Initialize());
  } catch (const std::exception& e) {
    return Recovered(e.what());
  } catch (...) {
    return Recovered("unknown exception");
  }
}

ZORV_EXPORT CK_RV C_Finalize(CK_VOID_PTR /*pReserved*/) {
  return Guarded([](context::Context& ctx) { return ToRV(ctx.Finalize()); });
}

ZORV_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    // The Context answers before the host's struct is written, so an error leaves the struct
    // untouched. The other info entries keep the same order.
    auto info = ctx.GetInfo();
    if (!info.ok()) return HandleP11Error(info.error());
    CopyVersion(&pInfo->cryptokiVersion, info->CryptokiVersion);
    // PKCS#11 text fields have a fixed width and no terminating zero, so the size of the field
    // itself is passed along with the text.
    CopyPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, info->ManufacturerID);
    // The standard reserves these flags and asks for zero.
    pInfo->flags = 0;
    CopyPadded(pInfo->libraryDescription, sizeof pInfo->libraryDescription, info->LibraryDescription);
    CopyVersion(&pInfo->libraryVersion, info->LibraryVersion);
    return CKR_OK;
  });
}

// Runs without Guarded because it must work before C_Initialize: a host fetches the table first
// and then calls C_Initialize through it. The table belongs to the module, and the host must not
// free it.
ZORV_EXPORT CK_RV C_GetFunctionListTemp(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &FunctionTable()->v240;
  return CKR_OK;
}

// The name the standard prescribes; forwarding makes both names give the same table.
ZORV_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return C_GetFunctionListTemp(ppFunctionList);
}

// Returns the enclosing table and not its v240 member. The type is lost in the void pointer, so a
// caller has to know the layout.
ZORV_EXPORT void* GetFunctionPointerListAddress() { return FunctionTable(); }

// --- Slots and tokens ----------------------------------------------------

ZORV_EXPORT CK_RV C_GetSlotList(CK_BBOOL /*tokenPresent*/, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    // A missing count or length pointer gives CKR_FUNCTION_FAILED here and in the other entries
    // that write one, whereas a missing info struct gives CKR_ARGUMENTS_BAD.
    if (pulCount == nullptr) return CKR_FUNCTION_FAILED;
    auto slots = ctx.GetSlotList();
    if (!slots.ok()) return HandleP11Error(slots.error());
    // The list is fetched anew on each call. If it grew after the host's size query, the second
    // call ends in CKR_BUFFER_TOO_SMALL with the new count, and the host can try again.
    return WriteList(*slots, pSlotList, pulCount);
  });
}

ZORV_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    auto info = ctx.GetSlotInfo(slotID);
    if (!info.ok()) return HandleP11Error(info.error());
    CopyPadded(pInfo->slotDescription, sizeof pInfo->slotDescription, info->SlotDescription);
    CopyPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, info->ManufacturerID);
    // Flags pass through as they are, so the Context must already use the PKCS#11 bit values.
    pInfo->flags = info->Flags;
    CopyVersion(&pInfo->hardwareVersion, info->HardwareVersion);
    CopyVersion(&pInfo->firmwareVersion, info->FirmwareVersion);
    return CKR_OK;
  });
}

ZORV_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    auto info = ctx.GetTokenInfo(slotID);
    if (!info.ok()) return HandleP11Error(info.error());
    CopyPadded(pInfo->label, sizeof pInfo->label, info->Label);
    CopyPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, info->ManufacturerID);
    CopyPadded(pInfo->model, sizeof pInfo->model, info->Model);
    CopyPadded(pInfo->serialNumber, sizeof pInfo->serialNumber, info->SerialNumber);
    pInfo->flags = info->Flags;
    // Limits, counts and memory sizes are passed on unchanged, so a special value for unknown or
    // unlimited has to come from the Context.
    pInfo->ulMaxSessionCount = info->MaxSessionCount;
    pInfo->ulSessionCount = info->SessionCount;
    pInfo->ulMaxRwSessionCount = info->MaxRwSessionCount;
    pInfo->ulRwSessionCount = info->RwSessionCount;
    pInfo->ulMaxPinLen = info->MaxPinLen;
    pInfo->ulMinPinLen = info->MinPinLen;
    pInfo->ulTotalPublicMemory = info->TotalPublicMemory;
    pInfo->ulFreePublicMemory = info->FreePublicMemory;
    pInfo->ulTotalPrivateMemory = info->TotalPrivateMemory;
    pInfo->ulFreePrivateMemory = info->FreePrivateMemory;
    CopyVersion(&pInfo->hardwareVersion, info->HardwareVersion);
    CopyVersion(&pInfo->firmwareVersion, info->FirmwareVersion);
    // utcTime stays as the host passed it: the token has no clock.
    return CKR_OK;
  });
}

ZORV_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                     CK_ULONG_PTR pulCount) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    if (pulCount == nullptr) return CKR_FUNCTION_FAILED;
    auto list = ctx.GetMechanismList(slotID);
    if (!list.ok()) return HandleP11Error(list.error());
    // Only the mechanism numbers go to the host, in the Context's order. CK_MECHANISM_TYPE and
    // CK_SLOT_ID are both CK_ULONG, which lets WriteList serve both lists.
    std::vector<CK_MECHANISM_TYPE> types;
    for (const auto& m : *list) types.push_back(m.P11Mechanism);
    return WriteList(types, pMechanismList, pulCount);
  });
}

ZORV_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    auto info = ctx.GetMechanismInfo(slotID, type);
    if (!info.ok()) return HandleP11Error(info.error());
    pInfo->ulMinKeySize = info->MinKeySize;
    pInfo->ulMaxKeySize = info->MaxKeySize;
    pInfo->flags = info->Flags;
    return CKR_OK;
  });
}

// --- Sessions ------------------------------------------------------------

ZORV_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                CK_SESSION_HANDLE_PTR phSession) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    // Checked before the session is opened, since a handle that could not be returned would leave
    // a session the host cannot close by handle.
    if (phSession == nullptr) return CKR_FUNCTION_FAILED;
    auto h = ctx.OpenSession(slotID, flags, pApplication, Notify);
    if (!h.ok()) return HandleP11Error(h.error());
    *phSession = *h;
    return CKR_OK;
  });
}

ZORV_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return Guarded([&](context::Context& ctx) { return ToRV(ctx.CloseSession(hSession)); });
}

ZORV_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return Guarded([&](context::Context& ctx) { return ToRV(ctx.CloseAllSessions(slotID)); });
}

ZORV_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    auto info = ctx.GetSessionInfo(hSession);
    if (!info.ok()) return HandleP11Error(info.error());
    pInfo->slotID = info->SlotID;
    pInfo->state = info->State;
    pInfo->flags = info->Flags;
    // Set here and not taken from the Context's answer, so hosts never see a device-specific code.
    pInfo->ulDeviceError = 0;
    return CKR_OK;
  });
}

// The user type is not passed on: the Context sees only session and PIN. A null pointer or a
// length of zero both arrive there as an empty PIN.
ZORV_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE /*userType*/, CK_UTF8CHAR_PTR pPin,
                          CK_ULONG ulPinLen) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    std::string pin;
    if (pPin != nullptr && ulPinLen > 0) {
      // Tested before the copy, so a wild length is refused instead of being used to read from the
      // host's memory.
      if (ulPinLen > kMaxByteStringLen) return CKR_ARGUMENTS_BAD;
      pin.assign(reinterpret_cast<const char*>(pPin), ulPinLen);
    }
    // The code is kept in a variable so that the wipe below can run before the return, after a
    // refused login too.
    CK_RV rv = ToRV(ctx.Login(hSession, pin));
    // The PIN may be a secret: do not leave a copy behind.
    if (!pin.empty()) {
      // Plain writes to a string about to be destroyed could be optimised away; writes through a
      // volatile pointer may not be dropped.
      volatile char* p = pin.data();
      for (std::size_t i = 0; i < pin.size(); ++i) p[i] = 0;
    }
    return rv;
  });
}

ZORV_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return Guarded([&](context::Context& ctx) { return ToRV(ctx.Logout(hSession)); });
}

// --- Objects -------------------------------------------------------------

ZORV_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE /*hSession*/, CK_OBJECT_HANDLE hObject,
                               CK_ATTRIBUTE_PTR /*pTemplate*/, CK_ULONG /*ulCount*/,
                               CK_OBJECT_HANDLE_PTR phNewObject) {
  // No second object comes into being: the host gets the handle it passed in, and the template is
  // not applied. No Context is needed, so there is no set-up check either.
  if (phNewObject == nullptr) return CKR_ARGUMENTS_BAD;
  *phNewObject = hObject;
  return CKR_OK;
}

// Reports success and leaves the object alone. This fits C_CopyObject, where the copy and the
// original share one handle, so destroying the copy does not take the original away.
ZORV_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE /*hSession*/, CK_OBJECT_HANDLE /*hObject*/) {
  return CKR_OK;
}

ZORV_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    // A null template is accepted only together with a count of zero, where no entry is read.
    if (pTemplate == nullptr && ulCount > 0) return CKR_FUNCTION_FAILED;
    std::vector<CK_ATTRIBUTE_TYPE> types;
    // A count too large for the vector throws here, and Guarded turns that into
    // CKR_FUNCTION_FAILED.
    types.reserve(ulCount);
    for (CK_ULONG i = 0; i < ulCount; ++i) types.push_back(pTemplate[i].type);
    // The Context gets only the attribute types. The host's buffers and lengths stay in this
    // layer, where FillTemplate writes the reply into them and chooses the return code.
    auto reply = ctx.GetAttributeValue(hSession, hObject, types);
    if (!reply.ok()) return HandleP11Error(reply.error());
    return FillTemplate(pTemplate, ulCount, *reply);
  });
}

ZORV_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return Guarded([&](context::Context& ctx) {
    return ToRV(ctx.SetAttributeValue(hSession, hObject, AttrsFromTemplate(pTemplate, ulCount)));
  });
}

// Starts a search that C_FindObjects then reads in portions and C_FindObjectsFinal ends. Under
// PKCS#11 an empty template matches all objects, so a count of zero is an ordinary call.
ZORV_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return Guarded([&](context::Context& ctx) {
    return ToRV(ctx.FindObjectsInit(hSession, AttrsFromTemplate(pTemplate, ulCount)));
  });
}

ZORV_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    // Runs ahead of the argument checks, so it happens even for a call that is then refused.
    ctx.BeforeFindObjects();
    if (pulObjectCount == nullptr) return CKR_FUNCTION_FAILED;
    // Never write through a NULL list, and never take handles that could
    // not be delivered.
    if (phObject == nullptr && ulMaxObjectCount > 0) return CKR_ARGUMENTS_BAD;
    // The host's array has room for ulMaxObjectCount handles, and the copy loop below relies on
    // the Context returning no more than that. An empty answer sets the count to 0, which tells
    // the host that the search is exhausted.
    auto handles = ctx.FindObjects(hSession, ulMaxObjectCount);
    if (!handles.ok()) return HandleP11Error(handles.error());
    *pulObjectCount = handles->size();
    for (std::size_t i = 0; i < handles->size(); ++i) phObject[i] = (*handles)[i];
    return CKR_OK;
  });
}

ZORV_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return Guarded([&](context::Context& ctx) { return ToRV(ctx.FindObjectsFinal(hSession)); });
}

// --- Digesting -----------------------------------------------------------

ZORV_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    // Only the mechanism number is used. A parameter passed by the host is not read; the Context
    // gets an empty one with length 0.
    return ToRV(ctx.DigestInit(hSession, pMechanism->mechanism, std::monostate{}, 0));
  });
}

ZORV_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    Bytes part;
    // A failed copy returns without touching the digest operation, unlike the verify entries,
    // which abort theirs.
    if (CK_RV rv = PlainCopy(pPart, ulPartLen, &part); rv != CKR_OK) return rv;
    return ToRV(ctx.DigestUpdate(hSession, part));
  });
}

namespace {

// Delivers a result kept by the operation and ends it once copied out.
template <class Finish>
CK_RV Deliver(const Result<Bytes>& result, CK_BYTE_PTR out, CK_ULONG_PTR out_len, Finish&& finish) {
  if (!result.ok()) return HandleP11Error(result.error());
  // Stays false unless DeliverOutput reports the bytes as handed over, so the operation outlives a
  // size query. A host asking with a null buffer for a SHA-256 digest learns the length 32, then
  // calls again for the bytes, and only that second call runs finish.
  bool delivered = false;
  CK_RV rv = DeliverOutput(*result, out, out_len, &delivered);
  // The status of finish is dropped: the host already holds its result, and a failing clean-up
  // must not turn that into an error.
  if (delivered) (void)finish();
  return rv;
}

}  // namespace

ZORV_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                           CK_ULONG_PTR pulDigestLen) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    Bytes data;
    if (CK_RV rv = PlainCopy(pData, ulDataLen, &data); rv != CKR_OK) return rv;
    if (pulDigestLen == nullptr) return CKR_FUNCTION_FAILED;
    // The argument is evaluated before Deliver starts, so ctx.Digest runs on a size query as well.
    // The lambda's references to ctx and hSession are good because Deliver calls it before
    // returning.
    return Deliver(ctx.Digest(hSession, data), pDigest, pulDigestLen, [&] { return ctx.DigestFinal(hSession); });
  });
}

ZORV_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    if (pulDigestLen == nullptr) return CKR_FUNCTION_FAILED;
    // Uses the same Context call as C_Digest with an empty last part, as the data has already come
    // in through C_DigestUpdate.
    return Deliver(ctx.Digest(hSession, Bytes{}), pDigest, pulDigestLen, [&] { return ctx.DigestFinal(hSession); });
  });
}

// --- Signing -------------------------------------------------------------

ZORV_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    // Copied once, so that the number, pointer and length used below belong together even if the
    // host changes its struct meanwhile.
    CK_MECHANISM m = *pMechanism;
    types::MechanismParameter param;
    // The raw parameter is converted before SignInit is called, so one that cannot be converted
    // returns its own code and no signing operation is started.
    if (CK_RV rv = ParameterFromCParam(m.mechanism, m.pParameter, m.ulParameterLen, &param); rv != CKR_OK) {
      return rv;
    }
    log::Debugf("Parameter Length for SignInit is {}", m.ulParameterLen);
    return ToRV(ctx.SignInit(hSession, hKey, m.mechanism, param, m.ulParameterLen));
  });
}

ZORV_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    Bytes part;
    // As with C_DigestUpdate, a part that cannot be copied is refused without ending the
    // operation.
    if (CK_RV rv = PlainCopy(pPart, ulPartLen, &part); rv != CKR_OK) return rv;
    return ToRV(ctx.SignUpdate(hSession, part));
  });
}

ZORV_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                         CK_ULONG_PTR pulSignatureLen) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    Bytes data;
    if (CK_RV rv = PlainCopy(pData, ulDataLen, &data); rv != CKR_OK) return rv;
    if (pulSignatureLen == nullptr) return CKR_FUNCTION_FAILED;
    // Same path as C_Digest, with SignFinal as the closing step: a size query leaves the operation
    // open for the call that fetches the signature.
    return Deliver(ctx.Sign(hSession, data), pSignature, pulSignatureLen, [&] { return ctx.SignFinal(hSession); });
  });
}

ZORV_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    if (pulSignatureLen == nullptr) return CKR_FUNCTION_FAILED;
    // The empty part adds nothing; what is signed came in through C_SignUpdate.
    return Deliver(ctx.Sign(hSession, Bytes{}), pSignature, pulSignatureLen,
                   [&] { return ctx.SignFinal(hSession); });
  });
}

// --- Verifying -----------------------------------------------------------

ZORV_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    // Takes the pointer as the host gave it, with no null check here: the outcome is in m.rv, and
    // the other members are used only when that is CKR_OK.
    VerifyMechanism m = VerifyMechanismFromC(pMechanism);
    if (m.rv != CKR_OK) return m.rv;
    return ToRV(ctx.VerifyInit(hSession, m.type, m.param, m.param_len, hKey));
  });
}

ZORV_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    Bytes data, sig;
    // The code passed to each copy belongs to its input, so the host can tell data from signature.
    // Data goes first: if both are too long, the host hears about the data.
    CK_RV rv = CopyCBytes(pData, ulDataLen, CKR_DATA_LEN_RANGE, &data);
    if (rv == CKR_OK) rv = CopyCBytes(pSignature, ulSignatureLen, CKR_SIGNATURE_LEN_RANGE, &sig);
    if (rv != CKR_OK) {
      // PKCS#11 lets C_Verify end the verification whatever the outcome. ctx.Verify is not reached
      // on this path, so the operation is ended by hand; otherwise it would stay active and could
      // block the next C_VerifyInit.
      ctx.AbortVerify(hSession);
      return rv;
    }
    // There is no output buffer and so no size query, which is why the verify entries do without
    // Deliver.
    return ToRV(ctx.Verify(hSession, data, sig));
  });
}

ZORV_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    Bytes part;
    if (CK_RV rv = CopyCBytes(pPart, ulPartLen, CKR_DATA_LEN_RANGE, &part); rv != CKR_OK) {
      // With one part missing the final check would run over incomplete data, so the whole
      // verification is dropped and the host has to start again with C_VerifyInit.
      ctx.AbortVerify(hSession);
      return rv;
    }
    return ToRV(ctx.VerifyUpdate(hSession, part));
  });
}

ZORV_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return Guarded([&](context::Context& ctx) -> CK_RV {
    Bytes sig;
    if (CK_RV rv = CopyCBytes(pSignature, ulSignatureLen, CKR_SIGNATURE_LEN_RANGE, &sig); rv != CKR_OK) {
      // Ends the operation as C_Verify does: a signature that could not be copied leaves no second
      // try.
      ctx.AbortVerify(hSession);
      return rv;
    }
    return ToRV(ctx.VerifyFinal(hSession, sig));
  });
}

// --- Not supported -------------------------------------------------------

#define ZORV_NOT_SUPPORTED(name, ...) \
  ZORV_EXPORT CK_RV name(__VA_ARGS__) { return CKR_FUNCTION_NOT_SUPPORTED; }

// PKCS#11 wants a callable entry even for functions a module does not support, so these are real
// exports and not null pointers. They skip Guarded, so the answer is the same before C_Initialize.
ZORV_NOT_SUPPORTED(C_InitToken, CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR)
ZORV_NOT_SUPPORTED(C_InitPIN, CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG)
ZORV_NOT_SUPPORTED(C_SetPIN, CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG)
ZORV_NOT_SUPPORTED(C_GetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_SetOperationState, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                   CK_OBJECT_HANDLE)
ZORV_NOT_SUPPORTED(C_CreateObject, CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
ZORV_NOT_SUPPORTED(C_GetObjectSize, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_EncryptInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
ZORV_NOT_SUPPORTED(C_Encrypt, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_EncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_EncryptFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_DecryptInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
ZORV_NOT_SUPPORTED(C_Decrypt, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_DecryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_DecryptFinal, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_DigestKey, CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
ZORV_NOT_SUPPORTED(C_SignRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
ZORV_NOT_SUPPORTED(C_SignRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_VerifyRecoverInit, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
ZORV_NOT_SUPPORTED(C_VerifyRecover, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_DigestEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_DecryptDigestUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_SignEncryptUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_DecryptVerifyUpdate, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_GenerateKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                   CK_OBJECT_HANDLE_PTR)
ZORV_NOT_SUPPORTED(C_GenerateKeyPair, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                   CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR)
ZORV_NOT_SUPPORTED(C_WrapKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                   CK_ULONG_PTR)
ZORV_NOT_SUPPORTED(C_UnwrapKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                   CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
ZORV_NOT_SUPPORTED(C_DeriveKey, CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                   CK_OBJECT_HANDLE_PTR)
ZORV_NOT_SUPPORTED(C_SeedRandom, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
ZORV_NOT_SUPPORTED(C_GenerateRandom, CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
ZORV_NOT_SUPPORTED(C_GetFunctionStatus, CK_SESSION_HANDLE)
ZORV_NOT_SUPPORTED(C_CancelFunction, CK_SESSION_HANDLE)
ZORV_NOT_SUPPORTED(C_WaitForSlotEvent, CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR)

// --- Helper symbols ------------------------------------------------------

ZORV_EXPORT void SetIndexValue(CK_ULONG_PTR array, CK_ULONG index, CK_ULONG value) { array[index] = value; }
// Returns a pointer into the caller's array, not a copy. The index is not checked and must be
// below the array's length.
ZORV_EXPORT CK_ATTRIBUTE_PTR GetAttribute(CK_ATTRIBUTE_PTR tmpl, CK_ULONG index) { return &tmpl[index]; }
// The memory still belongs to whoever filled in the attribute.
ZORV_EXPORT CK_VOID_PTR GetAttributeValueSS(CK_ATTRIBUTE_PTR attr) { return attr->pValue; }
ZORV_EXPORT void SetAttributeValueSS(CK_ATTRIBUTE_PTR attr, const CK_BYTE* bytes, CK_ULONG n) {
  // pValue must already point to at least n writable bytes. ulValueLen is not changed, so the
  // caller has to set it.
  std::memcpy(attr->pValue, bytes, n);
}
// n counts attributes, not bytes: three of 24 bytes each copy 72. The copy is shallow, so both
// arrays then share the value buffers, and the two arrays must not overlap.
ZORV_EXPORT void attrsFromC(CK_ATTRIBUTE_PTR dst, const CK_ATTRIBUTE* src, CK_ULONG n) {
  std::memcpy(dst, src, n * sizeof(CK_ATTRIBUTE));
}
// Shallow as well: the copy's pParameter points to the source's parameter, which has to live as
// long as the copy is used.
ZORV_EXPORT void mechFromC(CK_MECHANISM_PTR dst, const CK_MECHANISM* src) { *dst = *src; }
ZORV_EXPORT int getPhFlagForEddsa(const void* params) {
  // The cast to signed char makes a stored 0xFF come back as -1, while 0 and 1 stay as they are.
  // The void pointer cannot be checked, so it must really point to a CkEddsaParams.
  return static_cast<signed char>(static_cast<const CkEddsaParams*>(params)->phFlag);
}
