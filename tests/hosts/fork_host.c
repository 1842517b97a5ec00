/*
 * A host that forks after it has used the module: the parent initialises,
 * searches and signs (so it holds live connections), then the child starts
 * afresh, searches and signs on its own, and the parent carries on with its
 * sessions afterwards.
 *
 * usage: fork_host <module.so> <RSA credential id> <PIN>
 *
 * Prints, per process ("parent", "child", "parent-after"):
 *   <who> objects <count>
 *   <who> labelled <count of objects with that credential's label>
 *   <who> signature <hex of a SHA256-RSA-PKCS signature of "fork host data">
 * and "child uninitialised 0x<rv>" for a call the child makes before its
 * own C_Initialize. Exits non-zero on any failure.
 */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static CK_FUNCTION_LIST_PTR f;

static int ok(CK_RV rv, const char* what) {
  if (rv == CKR_OK) return 1;
  fprintf(stderr, "FAIL: %s: 0x%lx\n", what, rv);
  return 0;
}

static CK_ULONG count_objects(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG n, CK_OBJECT_HANDLE* first) {
  CK_OBJECT_HANDLE found[64];
  CK_ULONG got = 0;
  CK_ULONG total = 0;
  if (!ok(f->C_FindObjectsInit(s, tmpl, n), "C_FindObjectsInit")) return (CK_ULONG)-1;
  do {
    if (!ok(f->C_FindObjects(s, found, 64, &got), "C_FindObjects")) return (CK_ULONG)-1;
    if (total == 0 && got > 0 && first != NULL) *first = found[0];
    total += got;
  } while (got > 0);
  if (!ok(f->C_FindObjectsFinal(s), "C_FindObjectsFinal")) return (CK_ULONG)-1;
  return total;
}

/* Searches and signs in an open, logged-in session; prints the results. */
static int exercise(const char* who, CK_SESSION_HANDLE s, const char* credential) {
  CK_ULONG all = count_objects(s, NULL, 0, NULL);
  if (all == (CK_ULONG)-1) return 0;
  printf("%s objects %lu\n", who, all);

  CK_ATTRIBUTE by_label = {CKA_LABEL, (void*)credential, (CK_ULONG)strlen(credential)};
  CK_ULONG labelled = count_objects(s, &by_label, 1, NULL);
  if (labelled == (CK_ULONG)-1) return 0;
  printf("%s labelled %lu\n", who, labelled);

  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE key_tmpl[2] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_ID, (void*)credential, (CK_ULONG)strlen(credential)},
  };
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG keys = count_objects(s, key_tmpl, 2, &key);
  if (keys != 1) {
    fprintf(stderr, "FAIL: %s found %lu private keys for %s\n", who, keys, credential);
    return 0;
  }
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, NULL, 0};
  static const char data[] = "fork host data";
  unsigned char sig[1024];
  CK_ULONG sig_len = sizeof sig;
  if (!ok(f->C_SignInit(s, &mech, key), "C_SignInit")) return 0;
  if (!ok(f->C_Sign(s, (CK_BYTE_PTR)data, (CK_ULONG)strlen(data), sig, &sig_len), "C_Sign")) return 0;
  printf("%s signature ", who);
  for (CK_ULONG i = 0; i < sig_len; ++i) printf("%02x", sig[i]);
  printf("\n");
  fflush(stdout);
  return 1;
}

static int open_and_login(CK_SESSION_HANDLE* s, const char* pin) {
  if (!ok(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, s), "C_OpenSession")) return 0;
  return ok(f->C_Login(*s, CKU_USER, (CK_UTF8CHAR_PTR)pin, (CK_ULONG)strlen(pin)), "C_Login");
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <module.so> <RSA credential id> <PIN>\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
  if (get == NULL || get(&f) != CKR_OK) return 2;
  const char* credential = argv[2];
  const char* pin = argv[3];

  CK_SESSION_HANDLE s = 0;
  if (!ok(f->C_Initialize(NULL), "C_Initialize")) return 1;
  if (!open_and_login(&s, pin) || !exercise("parent", s, credential)) return 1;

  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    CK_SESSION_INFO info;
    printf("child uninitialised 0x%lx\n", f->C_GetSessionInfo(s, &info));
    CK_SESSION_HANDLE cs = 0;
    int good = ok(f->C_Initialize(NULL), "child C_Initialize") && open_and_login(&cs, pin) &&
               exercise("child", cs, credential) && ok(f->C_Finalize(NULL), "child C_Finalize");
    fflush(stdout);
    _exit(good ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "FAIL: child ended with status 0x%x\n", status);
    return 1;
  }
  /* The parent's session and connections are its own still. */
  if (!exercise("parent-after", s, credential)) return 1;
  if (!ok(f->C_Finalize(NULL), "C_Finalize")) return 1;
  return 0;
}
