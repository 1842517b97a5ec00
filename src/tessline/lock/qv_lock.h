/* Locks for the provider's C code, over the standard C++ mutexes.
 *
 * A handle is a pointer to a small heap cell that holds the lock object.
 * Every function answers 0 on success and -1 on a null handle or on any
 * failure; none of them lets an exception reach the caller. */
#ifndef TESSLINE_QV_LOCK_H
#define TESSLINE_QV_LOCK_H

#ifdef __cplusplus
#define QV_LOCK_NOEXCEPT noexcept
extern "C" {
#else
#define QV_LOCK_NOEXCEPT
#endif

typedef struct qv_mutex_cell *qv_mutex_t;
typedef struct qv_rwlock_cell *qv_rwlock_t;

/* An exclusive lock. */
int qv_mutex_init(qv_mutex_t *handle) QV_LOCK_NOEXCEPT;
int qv_mutex_lock(qv_mutex_t handle) QV_LOCK_NOEXCEPT;
int qv_mutex_unlock(qv_mutex_t handle) QV_LOCK_NOEXCEPT;
int qv_mutex_destroy(qv_mutex_t handle) QV_LOCK_NOEXCEPT;

/* Many readers or one writer. */
int qv_rwlock_init(qv_rwlock_t *handle) QV_LOCK_NOEXCEPT;
int qv_rwlock_read_lock(qv_rwlock_t handle) QV_LOCK_NOEXCEPT;
int qv_rwlock_read_unlock(qv_rwlock_t handle) QV_LOCK_NOEXCEPT;
int qv_rwlock_write_lock(qv_rwlock_t handle) QV_LOCK_NOEXCEPT;
int qv_rwlock_write_unlock(qv_rwlock_t handle) QV_LOCK_NOEXCEPT;
int qv_rwlock_destroy(qv_rwlock_t handle) QV_LOCK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
