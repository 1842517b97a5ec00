/*
 * Builds one static function table and one static interface record that points to it. A host gets
 * the table through FunctionTable, then can call the table's own interface entries, which hand
 * back that record or a copy of it. Both objects live as long as the module, so the pointers given
 * out need no release.
 */
#include "zorvkey/abi/function_table.h"

#include <cstring>

namespace zorv::abi {
namespace {

CK_RV GetInterfaceList(void* pInterfacesList, CK_ULONG* pulCount);
CK_RV GetInterface(CK_UTF8CHAR* pInterfaceName, CK_VERSION* pVersion, void** ppInterface, CK_FLAGS flags);

// The 3.0 additions: present so that hosts reading a 3.0 table stay inside
// it; all but the two interface entries are not supported.
template <class... Args>
CK_RV NotSupported(Args...) {
  // Args is deduced from the slot being filled, so this one template fits each signature in the
  // table.
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Entries are matched to struct members by position alone, so their order must follow the
// declarations exactly. Swapping two with the same signature would still compile.
FunctionList30 g_list = {
    {
        {3, 0},
        C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
        C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession,
        C_CloseSession, C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState,
        C_Login, C_Logout, C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize,
        C_GetAttributeValue, C_SetAttributeValue, C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal,
        C_EncryptInit, C_Encrypt, C_EncryptUpdate, C_EncryptFinal, C_DecryptInit, C_Decrypt,
        C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest, C_DigestUpdate, C_DigestKey,
        C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit, C_SignRecover,
        C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit, C_VerifyRecover,
        C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate,
        C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey, C_SeedRandom,
        C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
    },
    GetInterfaceList, GetInterface, NotSupported, NotSupported, NotSupported, NotSupported,
    NotSupported, NotSupported, NotSupported, NotSupported, NotSupported, NotSupported,
    NotSupported, NotSupported, NotSupported, NotSupported, NotSupported, NotSupported,
    NotSupported, NotSupported, NotSupported, NotSupported, NotSupported, NotSupported,
};

// The one interface: the standard's, version 3.0, whose function list is
// the table above. A 3.0 host reads the table's own C_GetInterface and
// dereferences what it gives back.
CK_UTF8CHAR g_interface_name[] = "PKCS 11";
// With flags at 0, GetInterface refuses a request for any flag: for 1, (1 & 0) is 0, not 1.
Interface g_interface = {g_interface_name, &g_list, 0};

CK_RV GetInterfaceList(void* pInterfacesList, CK_ULONG* pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  if (pInterfacesList == nullptr) {
    *pulCount = 1;
    return CKR_OK;
  }
  // A short buffer still learns the needed count, so the host can retry.
  if (*pulCount < 1) {
    *pulCount = 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The record is copied, but its name and table pointers still refer to the statics here.
  static_cast<Interface*>(pInterfacesList)[0] = g_interface;
  *pulCount = 1;
  return CKR_OK;
}

// A null name or version matches anything; a given version must match both major and minor. On
// failure *ppInterface is left untouched.
CK_RV GetInterface(CK_UTF8CHAR* pInterfaceName, CK_VERSION* pVersion, void** ppInterface, CK_FLAGS flags) {
  if (ppInterface == nullptr) return CKR_ARGUMENTS_BAD;
  if (pInterfaceName != nullptr &&
      std::strcmp(reinterpret_cast<const char*>(pInterfaceName), reinterpret_cast<const char*>(g_interface_name)) != 0) {
    return CKR_ARGUMENTS_BAD;
  }
  if (pVersion != nullptr && (pVersion->major != g_list.v240.version.major || pVersion->minor != g_list.v240.version.minor)) {
    return CKR_ARGUMENTS_BAD;
  }
  // Every flag asked for must be one the interface has.
  if ((flags & g_interface.flags) != flags) return CKR_ARGUMENTS_BAD;
  *ppInterface = &g_interface;
  return CKR_OK;
}

}  // namespace

FunctionList30* FunctionTable() { return &g_list; }

}  // namespace zorv::abi
