/* Asks tessline for its parameters through OSSL_PROVIDER_get_params, the
 * way OpenSSL's callers do, in a library context of its own.
 *
 *   params_probe PROVIDER_DIR          the parameter cases
 *   params_probe PROVIDER_DIR load     only loads the provider (debug runs)
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <stdio.h>
#include <string.h>

/* The provider answers this name although its gettable list leaves it out, so a caller has to know
   it beforehand; the last case holds both facts in place. */
#define QV "qv_p11_prov_version"

static int failures;

/* Prints passing checks too and never stops the run, so the output shows how each case went. */
static void check(int ok, const char *what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) {
        failures++;
    }
}

/* A pointer the provider did not fill in is still NULL here; it counts as a mismatch instead of
   reaching strcmp. */
static int streq(const char *a, const char *b)
{
    return a != NULL && b != NULL && strcmp(a, b) == 0;
}

/* Exit status 0 means that no check failed, 1 that at least one did, and 2 that the setup failed
   before any check ran. */
int main(int argc, char **argv)
{
    OSSL_LIB_CTX *libctx;
    OSSL_PROVIDER *prov;
    /* Recognised by its address and not by its text, so even an equal string written by the
       provider would be noticed. */
    static const char sentinel[] = "untouched";

    if (argc < 2) {
        fprintf(stderr, "usage: %s PROVIDER_DIR [load]\n", argv[0]);
        return 2;
    }
    libctx = OSSL_LIB_CTX_new();
    /* The search path has to be set before the load below, which looks for the provider by name. */
    if (libctx == NULL || !OSSL_PROVIDER_set_default_search_path(libctx, argv[1])) {
        fprintf(stderr, "no library context\n");
        return 2;
    }
    prov = OSSL_PROVIDER_load(libctx, "tessline");
    if (prov == NULL) {
        ERR_print_errors_fp(stderr);
        return 2;
    }
    if (argc > 2 && strcmp(argv[2], "load") == 0) {
        return 0;
    }

    {
        const char *qv = NULL;
        /* A utf8_ptr parameter receives a pointer to the provider's own text and no copy, hence
           the size of 0. The pointer is good only while the provider stays loaded, so each case
           reads it before the unload at the end. */
        OSSL_PARAM p[] = { OSSL_PARAM_utf8_ptr(QV, (char **)&qv, 0), OSSL_PARAM_END };
        check(OSSL_PROVIDER_get_params(prov, p) == 1 && streq(qv, "1.0.9"), "{qv} gives 1.0.9 and success");
    }
    {
        const char *qv = NULL;
        int status = 0;
        OSSL_PARAM p[] = { OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, &status),
                           OSSL_PARAM_utf8_ptr(QV, (char **)&qv, 0), OSSL_PARAM_END };
        check(OSSL_PROVIDER_get_params(prov, p) == 1 && streq(qv, "1.0.9") && status == 1,
              "{status, qv} answers both");
    }
    {
        const char *qv = NULL;
        int status = 0;
        /* The same two parameters as in the case before, in the other order: the answers must not
           depend on where the caller puts them. */
        OSSL_PARAM p[] = { OSSL_PARAM_utf8_ptr(QV, (char **)&qv, 0),
                           OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, &status), OSSL_PARAM_END };
        check(OSSL_PROVIDER_get_params(prov, p) == 1 && streq(qv, "1.0.9") && status == 1,
              "{qv, status} answers both");
    }
    {
        /* The qv parameter after the end marker must stay as it is. */
        const char *name = NULL;
        const char *qv = sentinel;
        /* Only the end marker tells the provider where the array stops. p[2] lies behind it, so
           both its target and its modified mark must be as they were set up. */
        OSSL_PARAM p[] = { OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, (char **)&name, 0), OSSL_PARAM_END,
                           OSSL_PARAM_utf8_ptr(QV, (char **)&qv, 0) };
        check(OSSL_PROVIDER_get_params(prov, p) == 1 && streq(name, "PKCS#11 Provider") && qv == sentinel &&
                  !OSSL_PARAM_modified(&p[2]),
              "{name} leaves the qv sentinel untouched");
    }
    {
        const char *version = NULL, *buildinfo = NULL;
        OSSL_PARAM p[] = { OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, (char **)&version, 0),
                           OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, (char **)&buildinfo, 0),
                           OSSL_PARAM_END };
        /* OPENSSL_VERSION_STR is fixed when the probe is compiled, so the texts match only if the
           provider reports the version of those same headers. */
        check(OSSL_PROVIDER_get_params(prov, p) == 1 && streq(version, OPENSSL_VERSION_STR) &&
                  streq(buildinfo, OPENSSL_VERSION_STR),
              "version and buildinfo are OPENSSL_VERSION_STR (" OPENSSL_VERSION_STR ")");
    }
    {
        /* qv comes first: a failure there leaves status unanswered. */
        int qv_as_int = 0;
        int status = 0;
        /* Asking for a text as an int makes the qv answer fail. A status that was reached would be
           1, as in the cases above, so 0 and an unmodified parameter show that the query had
           stopped. */
        OSSL_PARAM p[] = { OSSL_PARAM_int(QV, &qv_as_int), OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, &status),
                           OSSL_PARAM_END };
        check(OSSL_PROVIDER_get_params(prov, p) == 0 && status == 0 && !OSSL_PARAM_modified(&p[1]),
              "a failed qv stops the query before status");
    }
    {
        /* name comes after qv: qv is already set when name fails. */
        int name_as_int = 0;
        const char *qv = NULL;
        /* The name parameter stands first in the array and fails, yet qv is filled in. The order
           of the answers is therefore the provider's, not the caller's. */
        OSSL_PARAM p[] = { OSSL_PARAM_int(OSSL_PROV_PARAM_NAME, &name_as_int),
                           OSSL_PARAM_utf8_ptr(QV, (char **)&qv, 0), OSSL_PARAM_END };
        check(OSSL_PROVIDER_get_params(prov, p) == 0 && streq(qv, "1.0.9"), "qv is answered before name");
    }
    {
        const OSSL_PARAM *g = OSSL_PROVIDER_gettable_params(prov);
        int listed = 0, names = 0;
        /* The list ends at an entry with a NULL key. A NULL list gives zero names and so fails the
           check for four. */
        for (; g != NULL && g->key != NULL; g++) {
            names++;
            if (strcmp(g->key, QV) == 0) {
                listed = 1;
            }
        }
        check(names == 4 && !listed, "the gettable list keeps its four entries, without qv");
    }

    /* The provider was loaded into libctx, so it is released before the context is freed. */
    OSSL_PROVIDER_unload(prov);
    OSSL_LIB_CTX_free(libctx);
    return failures == 0 ? 0 : 1;
}
