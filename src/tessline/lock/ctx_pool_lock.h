/* The lock of the provider's process-wide list of contexts. It is made
 * lazily, on the first context added, and kept until the module is
 * unloaded. */
#ifndef TESSLINE_CTX_POOL_LOCK_H
#define TESSLINE_CTX_POOL_LOCK_H

#include "qv_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The lock, made on the first call; NULL when it cannot be made (a later
 * call tries again). */
qv_rwlock_t tessline_ctx_pool_lock(void) QV_LOCK_NOEXCEPT;

/* The lock when it has been made, else NULL (nothing was ever added). */
qv_rwlock_t tessline_ctx_pool_lock_if_made(void) QV_LOCK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
