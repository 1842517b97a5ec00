/*
 * Loads the module the way PKCS#11 hosts do (dlopen, C_GetFunctionList)
 * and checks the function table and the entry points' answers.
 *
 * usage: module_harness <module.so> table|lifecycle|fork|failing|hostile
 */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Runs one named mode against a module loaded into this process and turns the outcome into an exit
   code. main calls load, which fills the shared module handle and function table that the modes
   use, then picks the mode. A failed check is printed and counted here but does not stop the run,
   so one run can report several faults. The exit code is 0 for no failures, 1 for failed checks
   and 2 for bad usage or a module that cannot be loaded. Each mode expects a freshly loaded
   module, since handle numbers and initialisation state carry over between calls. */
static int failures = 0;

static void check(int ok, const char* fmt, ...) {
  if (ok) return;
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "FAIL: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  ++failures;
}

/* Stores the result first because the message uses it as well, so the call runs exactly once. The
   do/while wrapper makes the macro a single statement, which lets it be the body of an unbraced
   for loop. */
#define EXPECT_RV(call, want)                                                              \
  do {                                                                                     \
    CK_RV got_ = (call);                                                                   \
    check(got_ == (CK_RV)(want), "%s: got 0x%lx, want 0x%lx", #call, got_, (CK_RV)(want)); \
  } while (0)

/* The order is what is being tested: entry i must name the function in the i-th pointer slot after
   the version, so C_GetFunctionList belongs at index 3. Sorting or regrouping the names would
   break mode_table. */
static const char* const kNames[68] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
    "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate",
    "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit",
    "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit",
    "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey",
    "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction", "C_WaitForSlotEvent",
};

/* Order does not matter here, as each name is looked up by symbol. The length 34 is repeated in
   the loop of not_supported_entries, so both change together when an entry gains an
   implementation. */
static const char* const kNotSupported[34] = {
    "C_InitToken", "C_InitPIN", "C_SetPIN", "C_GetOperationState", "C_SetOperationState", "C_CreateObject",
    "C_GetObjectSize", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestKey", "C_SignRecoverInit", "C_SignRecover",
    "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey",
    "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus",
    "C_CancelFunction", "C_WaitForSlotEvent",
};

/* Every entry takes at most eight integer or pointer arguments; on x86-64
 * they all travel in registers or stack words, so one shape calls them all. */
typedef CK_RV (*AnyFn)(CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG);

static void* module;
static CK_FUNCTION_LIST_PTR f;

/* A missing symbol is counted as a failure and still returned as NULL. Checks that a symbol is
   absent therefore call dlsym directly. */
static void* sym(const char* name) {
  void* p = dlsym(module, name);
  check(p != NULL, "symbol %s missing", name);
  return p;
}

/* RTLD_NOW makes unresolved symbols fail here instead of at some later call, and RTLD_LOCAL keeps
   the module's names out of the global scope, so they are reached through the handle. */
static void load(const char* path) {
  module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    exit(2);
  }
  CK_C_GetFunctionList get = (CK_C_GetFunctionList)sym("C_GetFunctionList");
  /* The table must be obtainable before C_Initialize, and a NULL destination must already be
     refused at that point. */
  EXPECT_RV(get(NULL), CKR_ARGUMENTS_BAD);
  EXPECT_RV(get(&f), CKR_OK);
  if (f == NULL) exit(2);
}

/* Called before C_Initialize, after it and after a failed one: the refusal must be the same in
   each state, so it takes precedence over CKR_CRYPTOKI_NOT_INITIALIZED. */
static void not_supported_entries(void) {
  for (int i = 0; i < 34; ++i) {
    AnyFn fn = (AnyFn)sym(kNotSupported[i]);
    if (fn) check(fn(1, 0, 0, 0, 0, 0, 0, 0) == CKR_FUNCTION_NOT_SUPPORTED, "%s not refused", kNotSupported[i]);
  }
  /* The 3.0 additions after the 68 entries; the first two give the
   * interface. */
  void** table = (void**)((char*)f + 8);
  /* Mirrors the name, functions, flags layout of a PKCS#11 interface record. Two records are
     offered so that a count of 1 afterwards shows the module wrote back the real number. */
  struct {
    CK_UTF8CHAR* name;
    void* functions;
    CK_FLAGS flags;
  } list[2], *one = NULL;
  CK_ULONG count = 2;
  /* Index 68 lies just past the last member of CK_FUNCTION_LIST, so these entries are reachable
     only through the raw pointer view and a cast to their own signatures. */
  EXPECT_RV(((CK_RV(*)(void*, CK_ULONG*))table[68])(list, &count), CKR_OK);
  check(count == 1 && list[0].functions == (void*)f && strcmp((char*)list[0].name, "PKCS 11") == 0 &&
            list[0].flags == 0,
        "C_GetInterfaceList");
  /* With no name and no version given, the default interface is expected, and it must lead back to
     the same table. */
  EXPECT_RV(((CK_RV(*)(CK_UTF8CHAR*, CK_VERSION*, void**, CK_FLAGS))table[69])(NULL, NULL, (void**)&one, 0), CKR_OK);
  check(one != NULL && one->functions == (void*)f, "C_GetInterface");
  /* Slots 70 to 91 are the remaining 22 additions; the message numbers them from the start of the
     additions, so slot 70 is reported as entry 2. */
  for (int i = 70; i < 68 + 24; ++i) {
    AnyFn fn = (AnyFn)table[i];
    check(fn != NULL && fn(1, 0, 0, 0, 0, 0, 0, 0) == CKR_FUNCTION_NOT_SUPPORTED, "3.0 entry %d", i - 68);
  }
}

static void mode_table(void) {
  check(f->version.major == 3 && f->version.minor == 0, "version %d.%d", f->version.major, f->version.minor);
  /* The two version bytes are padded to pointer alignment, which puts the first function pointer
     at offset 8 on a 64-bit platform. */
  void** table = (void**)((char*)f + 8);
  /* Comparing addresses demands that the exported symbol and the table slot are the very same
     function, not two that behave alike. */
  for (int i = 0; i < 68; ++i) check(table[i] == dlsym(module, kNames[i]), "slot %d is not %s", i, kNames[i]);
  /* The two interface functions must be reachable through table slots 68 and 69 only, never by
     symbol. */
  check(dlsym(module, "C_GetInterface") == NULL, "C_GetInterface exported");
  check(dlsym(module, "C_GetInterfaceList") == NULL, "C_GetInterfaceList exported");
  CK_RV (*temp)(CK_FUNCTION_LIST_PTR_PTR) = (CK_RV(*)(CK_FUNCTION_LIST_PTR_PTR))sym("C_GetFunctionListTemp");
  CK_FUNCTION_LIST_PTR again = NULL;
  EXPECT_RV(temp(&again), CKR_OK);
  check(again == f, "C_GetFunctionListTemp gives another table");
  void* (*addr)(void) = (void* (*)(void))sym("GetFunctionPointerListAddress");
  check(addr() == (void*)f, "GetFunctionPointerListAddress");
  not_supported_entries();
  EXPECT_RV(f->C_Initialize(NULL), CKR_OK);
  not_supported_entries();
  EXPECT_RV(f->C_Finalize(NULL), CKR_OK);
}

/* The steps build on one another: later expectations depend on the handles and the state left by
   earlier calls, so inserting or moving a C_OpenSession shifts the expected numbers. */
static void mode_lifecycle(void) {
  CK_INFO info;
  CK_ULONG count = 0;
  CK_OBJECT_HANDLE copy = 0;
  /* Loaded, not initialised. */
  EXPECT_RV(f->C_GetInfo(NULL), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_RV(f->C_Finalize(NULL), CKR_CRYPTOKI_NOT_INITIALIZED);
  /* Copying and destroying succeed even without initialisation, and the copy is simply the handle
     that was passed in, 77. */
  EXPECT_RV(f->C_CopyObject(0, 77, NULL, 0, &copy), CKR_OK);
  check(copy == 77, "C_CopyObject wrote %lu", copy);
  EXPECT_RV(f->C_DestroyObject(0, 77), CKR_OK);
  /* Initialised, with flags and callbacks that must be ignored. */
  CK_C_INITIALIZE_ARGS args;
  memset(&args, 0, sizeof args);
  args.flags = CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  EXPECT_RV(f->C_Initialize(&args), CKR_OK);
  EXPECT_RV(f->C_Initialize(NULL), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  /* The same NULL call answered "not initialised" earlier, which fixes the order of the checks:
     state first, arguments second. */
  EXPECT_RV(f->C_GetInfo(NULL), CKR_ARGUMENTS_BAD);
  /* The filler makes a field the module leaves unwritten show up as a wrong value instead of a
     lucky zero. */
  memset(&info, 0xAA, sizeof info);
  EXPECT_RV(f->C_GetInfo(&info), CKR_OK);
  check(info.flags == 0, "flags %lu", info.flags);
  /* The field is 32 bytes, blank padded and without a terminator, hence memcmp over the full
     width. */
  check(memcmp(info.manufacturerID, "Velkor, Inc                     ", 32) == 0, "manufacturer");
  EXPECT_RV(f->C_GetSlotList(CK_FALSE, NULL, &count), CKR_OK);
  check(count == 1, "slot count %lu", count);
  CK_SLOT_ID slots[2] = {9, 9};
  /* A real buffer with room for 0 entries must be refused while the needed count, 1, is still
     written back. */
  count = 0;
  EXPECT_RV(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
  check(count == 1, "needed count %lu", count);
  count = 2;
  EXPECT_RV(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  check(slots[0] == 0, "slot id %lu", slots[0]);
  /* A missing count pointer gives CKR_FUNCTION_FAILED here, unlike the CKR_ARGUMENTS_BAD of
     C_GetInfo. */
  EXPECT_RV(f->C_GetSlotList(CK_TRUE, slots, NULL), CKR_FUNCTION_FAILED);
  CK_SESSION_HANDLE h[4];
  for (int i = 0; i < 3; ++i) EXPECT_RV(f->C_OpenSession(0, CKF_SERIAL_SESSION, NULL, NULL, &h[i]), CKR_OK);
  /* Handles count up from 1 and are not reused: after handle 2 is closed, the next session gets 4. */
  check(h[0] == 1 && h[1] == 2 && h[2] == 3, "handles %lu %lu %lu", h[0], h[1], h[2]);
  EXPECT_RV(f->C_CloseSession(h[1]), CKR_OK);
  EXPECT_RV(f->C_OpenSession(0, CKF_SERIAL_SESSION, NULL, NULL, &h[3]), CKR_OK);
  check(h[3] == 4, "next handle %lu", h[3]);
  EXPECT_RV(f->C_OpenSession(0, CKF_SERIAL_SESSION, NULL, NULL, NULL), CKR_FUNCTION_FAILED);
  CK_SESSION_INFO si;
  EXPECT_RV(f->C_GetSessionInfo(h[0], &si), CKR_OK);
  /* Flags 6 is CKF_RW_SESSION (2) plus CKF_SERIAL_SESSION (4). The session reports read-write user
     state although it was opened without the read-write flag and before C_Login. */
  check(si.state == CKS_RW_USER_FUNCTIONS && si.flags == 6, "session state %lu flags %lu", si.state, si.flags);
  EXPECT_RV(f->C_Login(h[0], CKU_USER, NULL, 4), CKR_OK);
  EXPECT_RV(f->C_FindObjectsInit(h[0], NULL, 0), CKR_OK);
  /* Preset to a nonzero value so that the 0 must come from the module. */
  CK_ULONG n = 5;
  EXPECT_RV(f->C_FindObjects(h[0], NULL, 0, &n), CKR_OK);
  check(n == 0, "found %lu", n);
  EXPECT_RV(f->C_FindObjectsFinal(h[0]), CKR_OK);
  /* Finalised: the same Context answers through its checks. */
  EXPECT_RV(f->C_Finalize(NULL), CKR_OK);
  EXPECT_RV(f->C_Finalize(NULL), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_RV(f->C_GetSessionInfo(h[0], &si), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_RV(f->C_Initialize(NULL), CKR_OK);
  /* A session opened before C_Finalize is valid again after the next C_Initialize;
     C_CloseAllSessions is what ends it. */
  EXPECT_RV(f->C_GetSessionInfo(h[0], &si), CKR_OK);
  EXPECT_RV(f->C_CloseAllSessions(0), CKR_OK);
  EXPECT_RV(f->C_GetSessionInfo(h[0], &si), CKR_SESSION_HANDLE_INVALID);
  EXPECT_RV(f->C_Finalize(NULL), CKR_OK);
}

/* Needs surroundings in which C_Initialize fails, arranged by whoever starts the harness. Only the
   first attempt reports the failure; the second answers as uninitialised, while the function table
   stays available. */
static void mode_failing(void) {
  CK_ULONG count = 0;
  EXPECT_RV(f->C_Initialize(NULL), CKR_FUNCTION_FAILED);
  EXPECT_RV(f->C_Initialize(NULL), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_RV(f->C_GetSlotList(CK_TRUE, NULL, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_RV(f->C_Finalize(NULL), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_FUNCTION_LIST_PTR again = NULL;
  EXPECT_RV(f->C_GetFunctionList(&again), CKR_OK);
  not_supported_entries();
}

static void mode_fork(void) {
  CK_SESSION_HANDLE h = 0;
  EXPECT_RV(f->C_Initialize(NULL), CKR_OK);
  EXPECT_RV(f->C_OpenSession(0, CKF_SERIAL_SESSION, NULL, NULL, &h), CKR_OK);
  /* The second open overwrites h and moves the parent's numbering past 1, so a first handle of 1
     in the child proves that its numbering started over. */
  EXPECT_RV(f->C_OpenSession(0, CKF_SERIAL_SESSION, NULL, NULL, &h), CKR_OK);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    CK_ULONG count = 0;
    CK_SESSION_HANDLE ch = 0;
    /* The child starts uninitialised, like a new process. */
    EXPECT_RV(f->C_GetSlotList(CK_TRUE, NULL, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_RV(f->C_Initialize(NULL), CKR_OK);
    EXPECT_RV(f->C_OpenSession(0, CKF_SERIAL_SESSION, NULL, NULL, &ch), CKR_OK);
    check(ch == 1, "child's first session handle %lu", ch);
    EXPECT_RV(f->C_FindObjectsInit(ch, NULL, 0), CKR_OK);
    EXPECT_RV(f->C_FindObjectsFinal(ch), CKR_OK);
    EXPECT_RV(f->C_Finalize(NULL), CKR_OK);
    /* Counters are not shared across fork, so the exit status carries the child's result. _exit
       skips the exit handlers and stdio buffers inherited from the parent. */
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  /* WIFEXITED also catches a child killed by a signal, which has no exit code to compare. */
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child failed (status %d)", status);
  /* The parent is untouched. */
  CK_SESSION_INFO si;
  EXPECT_RV(f->C_GetSessionInfo(h, &si), CKR_OK);
  EXPECT_RV(f->C_Finalize(NULL), CKR_OK);
}

/* NULL pointers and nonsense handles into every entry. */
static void hostile_round(int initialised) {
  /* Each value serves as session, slot, object and length alike. Slot 0 exists, so there the NULL
     pointers must cause the refusal; 1 is the number a first session would get, but none is open. */
  static const CK_ULONG handles[] = {0, 1, 12345, (CK_ULONG)-1};
  CK_BYTE buf[64];
  CK_ULONG len = sizeof buf;
  CK_MECHANISM mech = {CKM_SHA256, NULL, 0};
  /* An unknown mechanism whose parameter claims the largest possible length over a 64-byte buffer,
     so trusting that length would read far out of bounds. */
  CK_MECHANISM bad_mech = {0xFFFFFFFFUL, buf, (CK_ULONG)-1};
  CK_ATTRIBUTE attr = {CKA_LABEL, NULL, 0};
  for (size_t i = 0; i < sizeof handles / sizeof handles[0]; ++i) {
    CK_ULONG x = handles[i];
    /* The 33 calls below fill indexes 0 to 32. The index appears in failure messages and in the
       exception below, so new calls must not shift C_CloseAllSessions from 32 without changing
       that test. */
    CK_RV rv[40];
    int k = 0;
    rv[k++] = f->C_GetInfo(NULL);
    rv[k++] = f->C_GetSlotList(CK_TRUE, NULL, NULL);
    rv[k++] = f->C_GetSlotInfo(x, NULL);
    rv[k++] = f->C_GetTokenInfo(x, NULL);
    rv[k++] = f->C_GetMechanismList(x, NULL, NULL);
    rv[k++] = f->C_GetMechanismInfo(x, x, NULL);
    rv[k++] = f->C_OpenSession(x, 0, NULL, NULL, NULL);
    rv[k++] = f->C_CloseSession(x);
    rv[k++] = f->C_GetSessionInfo(x, NULL);
    rv[k++] = f->C_Login(x, CKU_SO, NULL, x);
    rv[k++] = f->C_Logout(x);
    rv[k++] = f->C_GetAttributeValue(x, x, NULL, 3);
    rv[k++] = f->C_GetAttributeValue(x, x, &attr, 1);
    rv[k++] = f->C_SetAttributeValue(x, x, NULL, 3);
    rv[k++] = f->C_FindObjectsInit(x, NULL, 5);
    rv[k++] = f->C_FindObjects(x, NULL, 5, NULL);
    rv[k++] = f->C_FindObjectsFinal(x);
    rv[k++] = f->C_DigestInit(x, NULL);
    rv[k++] = f->C_DigestInit(x, &mech);
    rv[k++] = f->C_DigestUpdate(x, NULL, 5);
    rv[k++] = f->C_Digest(x, NULL, 5, NULL, NULL);
    rv[k++] = f->C_DigestFinal(x, buf, &len);
    rv[k++] = f->C_SignInit(x, NULL, x);
    rv[k++] = f->C_SignInit(x, &bad_mech, x);
    rv[k++] = f->C_SignUpdate(x, NULL, 5);
    rv[k++] = f->C_Sign(x, NULL, 0, NULL, NULL);
    rv[k++] = f->C_SignFinal(x, NULL, &len);
    rv[k++] = f->C_VerifyInit(x, NULL, x);
    rv[k++] = f->C_VerifyInit(x, &bad_mech, x);
    rv[k++] = f->C_VerifyUpdate(x, NULL, 5);
    rv[k++] = f->C_Verify(x, NULL, 5, NULL, 5);
    rv[k++] = f->C_VerifyFinal(x, NULL, (CK_ULONG)-1);
    rv[k++] = f->C_CloseAllSessions(x);
    for (int j = 0; j < k; ++j) {
      /* C_CloseAllSessions, index 32, is the one call allowed to succeed, and only once
         initialised. */
      check(rv[j] != CKR_OK || (initialised && (j == 32)), "hostile call %d with handle %lu answered CKR_OK", j, x);
      if (!initialised) check(rv[j] == CKR_CRYPTOKI_NOT_INITIALIZED, "hostile call %d before init: 0x%lx", j, rv[j]);
    }
  }
}

static void mode_hostile(void) {
  hostile_round(0);
  EXPECT_RV(f->C_Initialize(NULL), CKR_OK);
  hostile_round(1);
  EXPECT_RV(f->C_Finalize(NULL), CKR_OK);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <module> table|lifecycle|fork|failing|hostile\n", argv[0]);
    return 2;
  }
  load(argv[1]);
  const char* mode = argv[2];
  if (strcmp(mode, "table") == 0) mode_table();
  else if (strcmp(mode, "lifecycle") == 0) mode_lifecycle();
  else if (strcmp(mode, "fork") == 0) mode_fork();
  else if (strcmp(mode, "failing") == 0) mode_failing();
  else if (strcmp(mode, "hostile") == 0) mode_hostile();
  else return 2;
  if (failures == 0) printf("%s: ok\n", mode);
  return failures == 0 ? 0 : 1;
}
