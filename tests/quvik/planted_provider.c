/* A provider planted in the working directory as pkcs11.so: if it is ever
 * loaded, it leaves a marker file there. */
#include <openssl/core.h>

#include <stdio.h>

int OSSL_provider_init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in, const OSSL_DISPATCH **out,
                       void **provctx);

int OSSL_provider_init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in, const OSSL_DISPATCH **out,
                       void **provctx)
{
    FILE *marker = fopen("planted-provider-ran", "w");
    (void)handle;
    (void)in;
    (void)out;
    (void)provctx;
    if (marker != NULL) {
        fclose(marker);
    }
    return 0;
}
