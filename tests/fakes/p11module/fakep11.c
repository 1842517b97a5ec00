/* A small PKCS#11 module that counts its calls, for the lifecycle rules of
 * the bridge. Written from the PKCS#11 specification; see README.md for the
 * environment variables that shape its answers. */
#define CRYPTOKI_GNU 1
#include <p11-kit/pkcs11.h>

#include <errno.h>
#include <stdatomic.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "fakep11.h"

/* Answers a small part of the PKCS#11 interface from memory. Each C_ function locks one mutex,
   counts the call, returns an injected code if one is configured, and otherwise works on a shared
   table of sessions. Keys and certificates are parsed again from the configuration whenever a call
   needs them, so an object handle is a position in the current list. Callers go through
   C_Initialize and C_OpenSession, then a find sequence or C_SignInit followed by C_Sign. The
   fakep11_ functions at the end let a test change the configuration and read what was recorded. */
#define EXPORT __attribute__((visibility("default")))
#define MAX_KEYS 16
#define MAX_CERTS 16
/* Key handles run from 1 to at most MAX_KEYS and certificate handles start at 101, so a handle
   alone tells the kind of object. Raising MAX_KEYS past 100 would make the ranges overlap. */
#define CERT_HANDLE_BASE 100
#define MAX_SESSIONS 64

/* The order must match kNames, because one index picks both the counter in g_calls and the name.
   F_COUNT stays last and sizes both arrays. */
enum { F_Initialize, F_Finalize, F_GetSlotList, F_GetTokenInfo, F_GetMechanismList, F_GetMechanismInfo,
       F_OpenSession, F_CloseSession, F_FindObjectsInit, F_FindObjects, F_FindObjectsFinal,
       F_GetAttributeValue, F_SignInit, F_Sign, F_COUNT };

/* fakep11_calls compares against these strings and injected builds its variable name from them, so
   renaming one also renames that function's configuration variable. */
static const char* const kNames[F_COUNT] = {
    "C_Initialize", "C_Finalize", "C_GetSlotList", "C_GetTokenInfo", "C_GetMechanismList",
    "C_GetMechanismInfo", "C_OpenSession", "C_CloseSession", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_GetAttributeValue", "C_SignInit", "C_Sign"};

/* One slot of g_sessions. C_FindObjectsInit stores the search result here and C_FindObjects hands
   it out, so a configuration change in between does not alter a running search. */
struct session {
  unsigned long handle;
  int open;
  int finding;
  unsigned long next_object; /* index into the matched list */
  /* Room for all keys, all certificates and the extra handle 0 of FAKEP11_ZERO_HANDLE: 16 + 16 + 1
     = 33. */
  unsigned long matched[MAX_KEYS + MAX_CERTS + 1];
  unsigned long matched_count;
  /* Set by C_SignInit and cleared by a C_Sign that delivers a signature. Together with finding it
     limits a session to one operation at a time. */
  int signing;
};

/* Guards the state below and the overrides. g_in_sign is atomic instead, so it can be read without
   waiting for the lock. */
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static unsigned long g_calls[F_COUNT];
static int g_initialized;
/* Neither C_Finalize nor fakep11_reset sets this back, so a handle from before those calls does
   not come to name a new session. */
static unsigned long g_next_session = 1;
static struct session g_sessions[MAX_SESSIONS];
static struct fakep11_sign_record g_sign;
static int g_have_sign;
static unsigned long g_max_find;
static int g_null_template;
static atomic_int g_in_sign;

/* --- configuration: fakep11_set overrides, else the environment, read at
 * every call --- */

#define MAX_OVERRIDES 32
/* An entry with present 0 hides the environment variable of that name; having no entry falls
   through to the environment. */
static struct {
  char name[64];
  char value[512];
  int present;
} g_overrides[MAX_OVERRIDES];
static int g_override_count;

/* The caller holds g_mu. The result may point into g_overrides, which fakep11_set rewrites, so it
   must be used up before the lock is released. */
static const char* config(const char* name) {
  for (int i = 0; i < g_override_count; i++) {
    if (strcmp(g_overrides[i].name, name) == 0) return g_overrides[i].present ? g_overrides[i].value : NULL;
  }
  return getenv(name);
}

/* Returns 1 when the whole value is a number. Unset, empty, overflowing or partly numeric text
   gives 0 and leaves *out alone, so callers can preload a default. Base 0 accepts decimal, hex and
   octal: "0x191" gives 401. */
static int env_ulong(const char* name, unsigned long* out) {
  const char* v = config(name);
  if (v == NULL || *v == '\0') return 0;
  /* strtoul reports overflow through errno but does not clear it on success, so a stale value
     would make a good number look bad. */
  errno = 0;
  char* end = NULL;
  unsigned long n = strtoul(v, &end, 0);
  if (errno != 0 || *end != '\0') return 0;
  *out = n;
  return 1;
}

/* FAKEP11_RV_<function>: answer that code and do nothing else. */
static int injected(int f, ck_rv_t* rv) {
  char name[64];
  snprintf(name, sizeof name, "FAKEP11_RV_%s", kNames[f]);
  unsigned long v;
  /* A configured 0 is injected too: the function then reports CKR_OK without having done its work. */
  if (!env_ulong(name, &v)) return 0;
  *rv = v;
  return 1;
}

static unsigned long parse_list(const char* text, unsigned long* out, unsigned long max) {
  unsigned long n = 0;
  if (text == NULL) return 0;
  const char* p = text;
  while (*p != '\0' && n < max) {
    char* end = NULL;
    unsigned long v = strtoul(p, &end, 0);
    /* Nothing was read, so p would stay put and the loop would fill the rest of out with zeros.
       "1,x,2" therefore gives one entry. */
    if (end == p) break;
    out[n++] = v;
    p = end;
    while (*p == ',' || *p == ' ') p++;
  }
  return n;
}

struct key {
  unsigned char id[128];
  unsigned long id_len;
};

/* FAKEP11_KEYS: comma-separated CKA_IDs of the private keys (handles 1, 2,
 * ...); an entry "hex:..." gives raw bytes. Default: one key "key-1". */
static unsigned long load_keys(struct key* keys) {
  const char* v = config("FAKEP11_KEYS");
  /* Only an absent variable gets the default. An empty one skips the loop and means a token
     without private keys. */
  if (v == NULL) v = "key-1";
  unsigned long n = 0;
  const char* p = v;
  while (*p != '\0' && n < MAX_KEYS) {
    const char* end = strchr(p, ',');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    struct key* k = &keys[n];
    k->id_len = 0;
    /* For "hex:ff" len is 6, so one pair is read at i = 4 and the ID is the single byte 0xff. A
       lone last digit is dropped, and a bare "hex:" is taken as text. */
    if (len > 4 && strncmp(p, "hex:", 4) == 0) {
      for (size_t i = 4; i + 1 < len && k->id_len < sizeof k->id; i += 2) {
        char b[3] = {p[i], p[i + 1], 0};
        k->id[k->id_len++] = (unsigned char)strtoul(b, NULL, 16);
      }
    } else {
      if (len > sizeof k->id) len = sizeof k->id;
      memcpy(k->id, p, len);
      k->id_len = len;
    }
    n++;
    if (end == NULL) break;
    p = end + 1;
  }
  return n;
}

struct cert {
  unsigned char id[128];
  unsigned long id_len;
  unsigned char label[128];
  unsigned long label_len;
};

static void parse_hex(const char* p, size_t len, unsigned char* out, unsigned long* out_len, size_t room) {
  *out_len = 0;
  for (size_t i = 0; i + 1 < len && *out_len < room; i += 2) {
    char b[3] = {p[i], p[i + 1], 0};
    out[(*out_len)++] = (unsigned char)strtoul(b, NULL, 16);
  }
}

/* FAKEP11_CERTS: comma-separated certificate objects (handles 101, 102,
 * ...), each "<CKA_ID>" or "<CKA_ID>=<label in hex>"; the label is the ID
 * otherwise. Default: none. */
static unsigned long load_certs(struct cert* certs) {
  const char* v = config("FAKEP11_CERTS");
  if (v == NULL) return 0;
  unsigned long n = 0;
  const char* p = v;
  while (*p != '\0' && n < MAX_CERTS) {
    const char* end = strchr(p, ',');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    /* The search stops at this entry's length, so an "=" in a later entry is not picked up.
       "ca=4341" gives the ID "ca" and the label bytes 0x43 0x41. */
    const char* eq = memchr(p, '=', len);
    size_t id_len = eq ? (size_t)(eq - p) : len;
    struct cert* c = &certs[n];
    if (id_len > sizeof c->id) id_len = sizeof c->id;
    memcpy(c->id, p, id_len);
    c->id_len = id_len;
    if (eq != NULL) {
      parse_hex(eq + 1, len - id_len - 1, c->label, &c->label_len, sizeof c->label);
    } else {
      memcpy(c->label, c->id, c->id_len);
      c->label_len = c->id_len;
    }
    n++;
    if (end == NULL) break;
    p = end + 1;
  }
  return n;
}

/* FAKEP11_CERT_DER: the file whose bytes are every certificate's
 * CKA_VALUE. */
static long read_cert_der(unsigned char* out, size_t room) {
  const char* path = config("FAKEP11_CERT_DER");
  /* A missing setting or an unreadable file gives 0, like an empty file, and CKA_VALUE then has
     length 0. Content beyond room is cut off. */
  if (path == NULL) return 0;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  size_t n = fread(out, 1, room, f);
  fclose(f);
  return (long)n;
}

/* FAKEP11_ATTR: "<mode>[@<handle>]" for CKA_ID reads, modes: sensitive,
 * typeinvalid, empty, short, unavailable. */
static int attr_mode(unsigned long handle, char* mode, size_t room) {
  /* With "typeinvalid@1" the mode is the 11 characters before "@" and applies to handle 1; for
     handle 2 the result is 0 and the read goes on as usual. */
  const char* v = config("FAKEP11_ATTR");
  if (v == NULL || *v == '\0') return 0;
  const char* at = strchr(v, '@');
  size_t len = at ? (size_t)(at - v) : strlen(v);
  if (at != NULL && strtoul(at + 1, NULL, 0) != handle) return 0;
  if (len >= room) len = room - 1;
  memcpy(mode, v, len);
  mode[len] = '\0';
  return 1;
}

/* Call it with g_mu held. It tests open as well as the handle, because C_CloseSession leaves the
   old handle in its slot. */
static struct session* find_session(unsigned long h) {
  for (int i = 0; i < MAX_SESSIONS; i++) {
    if (g_sessions[i].open && g_sessions[i].handle == h) return &g_sessions[i];
  }
  return NULL;
}

/* Takes g_mu and keeps it, so later exits must go through LEAVE. The count rises before the
   injected code is looked up, so calls that fail by injection are counted as well. */
#define ENTER(f)                           \
  pthread_mutex_lock(&g_mu);               \
  g_calls[f]++;                            \
  ck_rv_t injected_rv;                     \
  if (injected(f, &injected_rv)) {         \
    pthread_mutex_unlock(&g_mu);           \
    return injected_rv;                    \
  }
#define LEAVE(rv)              \
  do {                         \
    pthread_mutex_unlock(&g_mu); \
    return (rv);               \
  } while (0)
/* Stands after ENTER because LEAVE unlocks g_mu. An injected code therefore wins over the
   not-initialized answer. */
#define REQUIRE_INIT() \
  if (!g_initialized) LEAVE(CKR_CRYPTOKI_NOT_INITIALIZED)

/* --- the fourteen entry points --- */

EXPORT ck_rv_t C_Initialize(void* args) {
  (void)args;
  ENTER(F_Initialize);
  if (g_initialized) LEAVE(CKR_CRYPTOKI_ALREADY_INITIALIZED);
  g_initialized = 1;
  LEAVE(CKR_OK);
}

EXPORT ck_rv_t C_Finalize(void* reserved) {
  (void)reserved;
  ENTER(F_Finalize);
  REQUIRE_INIT();
  g_initialized = 0;
  /* Ends the open sessions with any search or signature in them, so their handles are refused
     after the next C_Initialize. */
  memset(g_sessions, 0, sizeof g_sessions);
  LEAVE(CKR_OK);
}

/* FAKEP11_SLOTS: the slots with a token (default "0"); FAKEP11_ALL_SLOTS:
 * every slot (default: the same). */
EXPORT ck_rv_t C_GetSlotList(unsigned char token_present, ck_slot_id_t* list, unsigned long* count) {
  ENTER(F_GetSlotList);
  REQUIRE_INIT();
  if (count == NULL) LEAVE(CKR_ARGUMENTS_BAD);
  unsigned long slots[16];
  const char* spec = config(token_present ? "FAKEP11_SLOTS" : "FAKEP11_ALL_SLOTS");
  /* The list of all slots falls back to FAKEP11_SLOTS, and with neither set the answer is slot 0.
     An empty value is kept and yields no slots. */
  if (spec == NULL && !token_present) spec = config("FAKEP11_SLOTS");
  if (spec == NULL) spec = "0";
  unsigned long n = parse_list(spec, slots, 16);
  /* A null list asks for the count alone. A list that is too small gets the needed count with the
     error and no entries. */
  if (list == NULL) {
    *count = n;
    LEAVE(CKR_OK);
  }
  if (*count < n) {
    *count = n;
    LEAVE(CKR_BUFFER_TOO_SMALL);
  }
  for (unsigned long i = 0; i < n; i++) list[i] = slots[i];
  *count = n;
  LEAVE(CKR_OK);
}

/* PKCS#11 text fields are padded with blanks and carry no terminating zero, so the result is not a
   C string; longer text is cut at room. */
static void pad(unsigned char* dst, size_t room, const char* text) {
  memset(dst, ' ', room);
  memcpy(dst, text, strlen(text) < room ? strlen(text) : room);
}

EXPORT ck_rv_t C_GetTokenInfo(ck_slot_id_t slot, struct ck_token_info* info) {
  (void)slot;
  ENTER(F_GetTokenInfo);
  REQUIRE_INIT();
  if (info == NULL) LEAVE(CKR_ARGUMENTS_BAD);
  memset(info, 0, sizeof *info);
  pad(info->label, sizeof info->label, "Fake Counting Token");
  pad(info->manufacturer_id, sizeof info->manufacturer_id, "zorv tests");
  pad(info->model, sizeof info->model, "fakep11");
  pad(info->serial_number, sizeof info->serial_number, "0001");
  info->flags = CKF_TOKEN_INITIALIZED;
  info->max_pin_len = 255;
  info->min_pin_len = 4;
  LEAVE(CKR_OK);
}

static const ck_mechanism_type_t kMechanisms[] = {CKM_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_ECDSA};

EXPORT ck_rv_t C_GetMechanismList(ck_slot_id_t slot, ck_mechanism_type_t* list, unsigned long* count) {
  (void)slot;
  ENTER(F_GetMechanismList);
  REQUIRE_INIT();
  unsigned long n = sizeof kMechanisms / sizeof kMechanisms[0];
  if (list == NULL) {
    *count = n;
    LEAVE(CKR_OK);
  }
  if (*count < n) {
    *count = n;
    LEAVE(CKR_BUFFER_TOO_SMALL);
  }
  memcpy(list, kMechanisms, sizeof kMechanisms);
  *count = n;
  LEAVE(CKR_OK);
}

EXPORT ck_rv_t C_GetMechanismInfo(ck_slot_id_t slot, ck_mechanism_type_t type, struct ck_mechanism_info* info) {
  (void)slot;
  ENTER(F_GetMechanismInfo);
  REQUIRE_INIT();
  if (info == NULL) LEAVE(CKR_ARGUMENTS_BAD);
  if (type == CKM_ECDSA) {
    info->min_key_size = 256;
    info->max_key_size = 521;
  } else if (type == CKM_RSA_PKCS || type == CKM_RSA_PKCS_PSS) {
    info->min_key_size = 2048;
    info->max_key_size = 4096;
  } else {
    /* Leaves before anything is written, so *info is unchanged for an unknown mechanism. */
    LEAVE(CKR_MECHANISM_INVALID);
  }
  info->flags = CKF_SIGN;
  LEAVE(CKR_OK);
}

EXPORT ck_rv_t C_OpenSession(ck_slot_id_t slot, ck_flags_t flags, void* app, ck_notify_t notify,
                             ck_session_handle_t* handle) {
  (void)slot;
  (void)app;
  (void)notify;
  ENTER(F_OpenSession);
  REQUIRE_INIT();
  if (handle == NULL) LEAVE(CKR_ARGUMENTS_BAD);
  if (!(flags & CKF_SERIAL_SESSION)) LEAVE(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  for (int i = 0; i < MAX_SESSIONS; i++) {
    if (!g_sessions[i].open) {
      /* C_CloseSession clears nothing but open, so without this wipe an unfinished search or
         signature would pass to the new session in the same slot. */
      memset(&g_sessions[i], 0, sizeof g_sessions[i]);
      g_sessions[i].open = 1;
      g_sessions[i].handle = g_next_session++;
      *handle = g_sessions[i].handle;
      LEAVE(CKR_OK);
    }
  }
  LEAVE(CKR_SESSION_COUNT);
}

EXPORT ck_rv_t C_CloseSession(ck_session_handle_t handle) {
  ENTER(F_CloseSession);
  REQUIRE_INIT();
  struct session* s = find_session(handle);
  if (s == NULL) LEAVE(CKR_SESSION_HANDLE_INVALID);
  s->open = 0;
  LEAVE(CKR_OK);
}

EXPORT ck_rv_t C_FindObjectsInit(ck_session_handle_t handle, struct ck_attribute* templ, unsigned long count) {
  ENTER(F_FindObjectsInit);
  REQUIRE_INIT();
  struct session* s = find_session(handle);
  if (s == NULL) LEAVE(CKR_SESSION_HANDLE_INVALID);
  if (s->finding || s->signing) LEAVE(CKR_OPERATION_ACTIVE);
  /* Recorded before the class is looked at, so it also covers a search that
     FAKEP11_CLASS_SEARCH_RV turns down. */
  g_null_template = templ == NULL && count == 0;
  int want_private_keys = 1, want_certs = 1, by_class = 0;
  /* CKA_CLASS is the one attribute that narrows the search. Without it both kinds match; a class
     of the wrong size leaves cls at 0, which matches neither. */
  for (unsigned long i = 0; i < count && templ != NULL; i++) {
    if (templ[i].type == CKA_CLASS) {
      unsigned long cls = 0;
      if (templ[i].value_len == sizeof cls && templ[i].value != NULL) memcpy(&cls, templ[i].value, sizeof cls);
      want_private_keys = cls == CKO_PRIVATE_KEY;
      want_certs = cls == CKO_CERTIFICATE;
      by_class = 1;
    }
  }
  /* FAKEP11_CLASS_SEARCH_RV: a search by CKA_CLASS answers this code; a
   * search without a class still works. */
  unsigned long class_rv;
  if (by_class && env_ulong("FAKEP11_CLASS_SEARCH_RV", &class_rv)) LEAVE(class_rv);
  struct key keys[MAX_KEYS];
  unsigned long n = load_keys(keys);
  struct cert certs[MAX_CERTS];
  unsigned long nc = load_certs(certs);
  s->matched_count = 0;
  /* FAKEP11_ZERO_HANDLE=1: an invalid handle 0 comes first. */
  unsigned long zero = 0;
  /* Added whatever the class, so a search for certificates can return handle 0 too. */
  if (env_ulong("FAKEP11_ZERO_HANDLE", &zero) && zero) s->matched[s->matched_count++] = 0;
  if (want_private_keys) {
    for (unsigned long i = 0; i < n; i++) s->matched[s->matched_count++] = i + 1;
  }
  if (want_certs) {
    for (unsigned long i = 0; i < nc; i++) s->matched[s->matched_count++] = CERT_HANDLE_BASE + i + 1;
  }
  s->next_object = 0;
  s->finding = 1;
  LEAVE(CKR_OK);
}

EXPORT ck_rv_t C_FindObjects(ck_session_handle_t handle, ck_object_handle_t* objects, unsigned long max,
                             unsigned long* found) {
  ENTER(F_FindObjects);
  REQUIRE_INIT();
  struct session* s = find_session(handle);
  if (s == NULL) LEAVE(CKR_SESSION_HANDLE_INVALID);
  if (!s->finding) LEAVE(CKR_OPERATION_NOT_INITIALIZED);
  if (objects == NULL || found == NULL) LEAVE(CKR_ARGUMENTS_BAD);
  if (max > g_max_find) g_max_find = max;
  /* Repeated calls walk the stored list. At its end the answer is CKR_OK with 0 found, and finding
     stays set until C_FindObjectsFinal. */
  unsigned long n = 0;
  while (n < max && s->next_object < s->matched_count) objects[n++] = s->matched[s->next_object++];
  *found = n;
  LEAVE(CKR_OK);
}

EXPORT ck_rv_t C_FindObjectsFinal(ck_session_handle_t handle) {
  ENTER(F_FindObjectsFinal);
  REQUIRE_INIT();
  struct session* s = find_session(handle);
  if (s == NULL) LEAVE(CKR_SESSION_HANDLE_INVALID);
  if (!s->finding) LEAVE(CKR_OPERATION_NOT_INITIALIZED);
  s->finding = 0;
  LEAVE(CKR_OK);
}

/* A certificate object: CKA_CLASS, CKA_VALUE, CKA_ID, CKA_LABEL and
 * CKA_SUBJECT; nothing else. Called with the lock held. */
static ck_rv_t cert_attributes(unsigned long object, struct ck_attribute* templ, unsigned long count) {
  struct cert certs[MAX_CERTS];
  unsigned long nc = load_certs(certs);
  /* The caller passes handles above 100, so the difference is at least 1. With two certificates
     101 and 102 pass, while 103 gives 3 > 2. */
  if (object - CERT_HANDLE_BASE > nc) return CKR_OBJECT_HANDLE_INVALID;
  const struct cert* c = &certs[object - CERT_HANDLE_BASE - 1];
  /* Shared between calls, which works because g_mu is held and each value is copied out before the
     next attribute is read. */
  static unsigned char der[16384];
  static const unsigned char kSubject[] = "fake subject";
  ck_rv_t rv = CKR_OK;
  /* A failing attribute does not end the loop: the others are still answered, and rv keeps the
     last failure. */
  for (unsigned long i = 0; i < count; i++) {
    struct ck_attribute* a = &templ[i];
    const unsigned char* value;
    unsigned long len;
    unsigned long cls = CKO_CERTIFICATE;
    if (a->type == CKA_CLASS) {
      value = (const unsigned char*)&cls;
      len = sizeof cls;
    } else if (a->type == CKA_VALUE) {
      len = (unsigned long)read_cert_der(der, sizeof der);
      value = der;
    } else if (a->type == CKA_ID) {
      value = c->id;
      len = c->id_len;
    } else if (a->type == CKA_LABEL) {
      value = c->label;
      len = c->label_len;
    } else if (a->type == CKA_SUBJECT) {
      value = kSubject;
      len = sizeof kSubject - 1;
    } else {
      a->value_len = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    if (a->value == NULL) {
      a->value_len = len;
    } else if (a->value_len < len) {
      a->value_len = len;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      memcpy(a->value, value, len);
      a->value_len = len;
    }
  }
  return rv;
}

EXPORT ck_rv_t C_GetAttributeValue(ck_session_handle_t handle, ck_object_handle_t object, struct ck_attribute* templ,
                                   unsigned long count) {
  ENTER(F_GetAttributeValue);
  REQUIRE_INIT();
  if (find_session(handle) == NULL) LEAVE(CKR_SESSION_HANDLE_INVALID);
  if (object > CERT_HANDLE_BASE) LEAVE(cert_attributes(object, templ, count));
  struct key keys[MAX_KEYS];
  unsigned long n = load_keys(keys);
  /* Handles are positions in the list as configured now, so one found earlier can become invalid
     or name another key once FAKEP11_KEYS changes. */
  if (object == 0 || object > n) LEAVE(CKR_OBJECT_HANDLE_INVALID);
  const struct key* k = &keys[object - 1];
  ck_rv_t rv = CKR_OK;
  for (unsigned long i = 0; i < count; i++) {
    struct ck_attribute* a = &templ[i];
    unsigned char value[128];
    unsigned long len;
    if (a->type == CKA_ID || a->type == CKA_LABEL) {
      memcpy(value, k->id, k->id_len);
      len = k->id_len;
    } else if (a->type == CKA_CLASS) {
      unsigned long cls = CKO_PRIVATE_KEY;
      memcpy(value, &cls, sizeof cls);
      len = sizeof cls;
    } else {
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    char mode[32];
    /* Modes act on CKA_ID alone. CKA_LABEL has the same bytes and still reads normally. */
    if (a->type == CKA_ID && attr_mode(object, mode, sizeof mode)) {
      if (strcmp(mode, "sensitive") == 0) {
        a->value_len = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_SENSITIVE;
        continue;
      }
      if (strcmp(mode, "typeinvalid") == 0) {
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
        continue;
      }
      if (strcmp(mode, "empty") == 0) len = 0;
      /* rv is left as it is, so the size call can report success while the length says that there
         is no value. */
      if (strcmp(mode, "unavailable") == 0 && a->value == NULL) {
        a->value_len = CK_UNAVAILABLE_INFORMATION;
        continue;
      }
      /* The size call asks for room for more than the value holds. */
      if (strcmp(mode, "short") == 0 && a->value == NULL) {
        /* For "key-1" the size call says 13, and the read that follows sets the real length 5. */
        a->value_len = len + 8;
        continue;
      }
    }
    if (a->value == NULL) {
      a->value_len = len;
      continue;
    }
    if (a->value_len < len) {
      a->value_len = len;
      rv = CKR_BUFFER_TOO_SMALL;
      continue;
    }
    memcpy(a->value, value, len);
    a->value_len = len;
  }
  LEAVE(rv);
}

EXPORT ck_rv_t C_SignInit(ck_session_handle_t handle, struct ck_mechanism* mechanism, ck_object_handle_t key) {
  ENTER(F_SignInit);
  REQUIRE_INIT();
  if (mechanism == NULL) LEAVE(CKR_ARGUMENTS_BAD);
  struct session* s = find_session(handle);
  if (s == NULL) LEAVE(CKR_SESSION_HANDLE_INVALID);
  if (s->finding || s->signing) LEAVE(CKR_OPERATION_ACTIVE);
  if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_PKCS_PSS &&
      mechanism->mechanism != CKM_ECDSA) {
    LEAVE(CKR_MECHANISM_INVALID);
  }
  /* There is one record for all sessions. Clearing it also drops the data of an earlier C_Sign, so
     those fields read as 0 until the next one. */
  memset(&g_sign, 0, sizeof g_sign);
  g_have_sign = 1;
  g_sign.session = handle;
  g_sign.key = key;
  g_sign.mechanism = mechanism->mechanism;
  g_sign.parameter_len = mechanism->parameter_len;
  /* PSS parameters are recognised by their size, not by the mechanism. */
  if (mechanism->parameter != NULL && mechanism->parameter_len == sizeof(struct ck_rsa_pkcs_pss_params)) {
    const struct ck_rsa_pkcs_pss_params* p = mechanism->parameter;
    g_sign.has_pss = 1;
    g_sign.hash_alg = p->hash_alg;
    g_sign.mgf = p->mgf;
    g_sign.s_len = p->s_len;
  }
  s->signing = 1;
  LEAVE(CKR_OK);
}

/* FAKEP11_SIG_HEX: the signature (default: FAKEP11_SIG_LEN bytes, 64 when
 * unset, counting 1, 2, 3, ...); FAKEP11_SIGN_DELAY_MS: time C_Sign takes. */
EXPORT ck_rv_t C_Sign(ck_session_handle_t handle, unsigned char* data, unsigned long data_len, unsigned char* sig,
                      unsigned long* sig_len) {
  ENTER(F_Sign);
  REQUIRE_INIT();
  struct session* s = find_session(handle);
  if (s == NULL) LEAVE(CKR_SESSION_HANDLE_INVALID);
  if (!s->signing) LEAVE(CKR_OPERATION_NOT_INITIALIZED);
  if (sig_len == NULL) LEAVE(CKR_ARGUMENTS_BAD);
  g_sign.data_null = data == NULL;
  g_sign.data_len = data_len;
  /* The recorded copy is cut at 2048 bytes, while data_len keeps the full length. */
  if (data != NULL) memcpy(g_sign.data, data, data_len < sizeof g_sign.data ? data_len : sizeof g_sign.data);
  g_sign.signature_null = sig == NULL;
  g_sign.signature_room = *sig_len;

  unsigned long delay = 0;
  if (env_ulong("FAKEP11_SIGN_DELAY_MS", &delay) && delay > 0) {
    /* Raised before the lock is released. Without the lock held during the wait, other threads can
       still call the module and its control functions. */
    g_in_sign = 1;
    pthread_mutex_unlock(&g_mu);
    struct timespec ts = {(time_t)(delay / 1000), (long)(delay % 1000) * 1000000L};
    nanosleep(&ts, NULL);
    pthread_mutex_lock(&g_mu);
    g_in_sign = 0;
  }

  unsigned char out[2048];
  unsigned long out_len = 0;
  /* Looked up after the wait, so a fakep11_set made during the delay affects this signature. */
  const char* hex = config("FAKEP11_SIG_HEX");
  if (hex != NULL && *hex != '\0') {
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0' && out_len < sizeof out; i += 2) {
      char b[3] = {hex[i], hex[i + 1], 0};
      out[out_len++] = (unsigned char)strtoul(b, NULL, 16);
    }
  } else {
    unsigned long n = 64;
    /* n stays 64 when the variable is unset or not a number. */
    env_ulong("FAKEP11_SIG_LEN", &n);
    if (n > sizeof out) n = sizeof out;
    for (unsigned long i = 0; i < n; i++) out[i] = (unsigned char)(i + 1);
    out_len = n;
  }
  /* A size query or a short buffer leaves signing set, so the caller can call again without a new
     C_SignInit. */
  if (sig == NULL) {
    *sig_len = out_len;
    LEAVE(CKR_OK);
  }
  if (*sig_len < out_len) {
    *sig_len = out_len;
    LEAVE(CKR_BUFFER_TOO_SMALL);
  }
  memcpy(sig, out, out_len);
  *sig_len = out_len;
  s->signing = 0;
  LEAVE(CKR_OK);
}

/* --- control --- */

EXPORT unsigned long fakep11_calls(const char* name) {
  pthread_mutex_lock(&g_mu);
  unsigned long n = 0;
  for (int i = 0; i < F_COUNT; i++) {
    if (strcmp(kNames[i], name) == 0) n = g_calls[i];
  }
  pthread_mutex_unlock(&g_mu);
  return n;
}

EXPORT void fakep11_set(const char* name, const char* value) {
  pthread_mutex_lock(&g_mu);
  int i = 0;
  while (i < g_override_count && strcmp(g_overrides[i].name, name) != 0) i++;
  /* The count grows for a new name while there is room. With 32 names in use i equals
     MAX_OVERRIDES and a new name is not stored. */
  if (i == g_override_count && g_override_count < MAX_OVERRIDES) g_override_count++;
  if (i < MAX_OVERRIDES) {
    /* Both strings are copied, so the caller need not keep them; names are cut at 63 characters
       and values at 511. */
    snprintf(g_overrides[i].name, sizeof g_overrides[i].name, "%s", name);
    snprintf(g_overrides[i].value, sizeof g_overrides[i].value, "%s", value ? value : "");
    g_overrides[i].present = value != NULL;
  }
  pthread_mutex_unlock(&g_mu);
}

/* Drops the overrides too, so the environment applies again until the next fakep11_set. */
EXPORT void fakep11_reset(void) {
  pthread_mutex_lock(&g_mu);
  g_override_count = 0;
  memset(g_calls, 0, sizeof g_calls);
  memset(g_sessions, 0, sizeof g_sessions);
  memset(&g_sign, 0, sizeof g_sign);
  g_have_sign = 0;
  g_initialized = 0;
  g_max_find = 0;
  g_null_template = 0;
  pthread_mutex_unlock(&g_mu);
}

EXPORT long fakep11_open_sessions(void) {
  pthread_mutex_lock(&g_mu);
  long n = 0;
  for (int i = 0; i < MAX_SESSIONS; i++) n += g_sessions[i].open;
  pthread_mutex_unlock(&g_mu);
  return n;
}

EXPORT int fakep11_last_sign(struct fakep11_sign_record* out) {
  pthread_mutex_lock(&g_mu);
  int have = g_have_sign;
  /* *out is untouched when there is no record, so the caller must check the result first. */
  if (have) *out = g_sign;
  pthread_mutex_unlock(&g_mu);
  return have;
}

EXPORT unsigned long fakep11_max_find_count(void) {
  pthread_mutex_lock(&g_mu);
  unsigned long n = g_max_find;
  pthread_mutex_unlock(&g_mu);
  return n;
}

EXPORT int fakep11_last_find_null_template(void) {
  pthread_mutex_lock(&g_mu);
  int v = g_null_template;
  pthread_mutex_unlock(&g_mu);
  return v;
}

/* Becomes 1 during the wait of FAKEP11_SIGN_DELAY_MS; a C_Sign without a delay leaves it at 0. */
EXPORT int fakep11_in_sign(void) { return g_in_sign; }
