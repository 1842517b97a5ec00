/* Control and inspection functions of the counting fake PKCS#11 module.
 * Tests reach them with dlsym on the module's handle. */
#ifndef FAKEP11_H
#define FAKEP11_H

#ifdef __cplusplus
extern "C" {
#endif

struct fakep11_sign_record {
  unsigned long session;
  unsigned long key;
  unsigned long mechanism;
  unsigned long parameter_len;
  int has_pss; /* a CK_RSA_PKCS_PSS_PARAMS came with the mechanism */
  unsigned long hash_alg, mgf, s_len;
  int data_null; /* C_Sign got a null data pointer */
  unsigned long data_len;
  unsigned char data[2048];
  int signature_null;            /* C_Sign got a null signature buffer */
  unsigned long signature_room;  /* *pulSignatureLen on entry */
};

/* Calls of one entry point ("C_Initialize", ...) since load or reset. */
typedef unsigned long (*fakep11_calls_fn)(const char* name);
/* Sets a configuration variable for this process only, in place of the
 * environment (value NULL: absent), without touching the environment that
 * other threads read. */
typedef void (*fakep11_set_fn)(const char* name, const char* value);
/* Forgets counts, records and settings; the module is uninitialised again. */
typedef void (*fakep11_reset_fn)(void);
/* Sessions open now. */
typedef long (*fakep11_open_sessions_fn)(void);
/* The last C_SignInit and C_Sign; 0 when there was none. */
typedef int (*fakep11_last_sign_fn)(struct fakep11_sign_record* out);
/* The largest ulMaxObjectCount any C_FindObjects asked for. */
typedef unsigned long (*fakep11_max_find_count_fn)(void);
/* 1 when the last C_FindObjectsInit got a null template with count 0. */
typedef int (*fakep11_last_find_null_template_fn)(void);
/* 1 while a C_Sign runs. */
typedef int (*fakep11_in_sign_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
