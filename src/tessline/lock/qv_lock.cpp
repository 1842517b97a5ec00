/*
 * Puts std::mutex and std::shared_mutex behind plain C handles. Three templates do the work: one
 * allocates a cell and its lock, one frees both, and one runs a single operation on the lock. The
 * exported functions only choose the types or the operation, so null checks and error codes stay
 * in one place.
 */
#include "qv_lock.h"

#include <new>

#include "qv_lock_cell.h"

// The provider is C: a failure must come back as -1, never as an exception,
// so every allocation is nothrow and every call into the standard library
// that may throw (std::system_error from lock) is caught here.

namespace {

// The handle is written only after both allocations succeed; on -1 the caller's variable keeps its
// old value.
template <typename Cell, typename Lock, typename Handle>
int make(Handle* handle) noexcept {
    if (handle == nullptr) return -1;
    auto* cell = new (std::nothrow) Cell{};
    if (cell == nullptr) return -1;
    cell->lock = new (std::nothrow) Lock{};
    if (cell->lock == nullptr) {
        delete cell;
        return -1;
    }
    *handle = cell;
    return 0;
}

template <typename Cell>
int unmake(Cell* cell) noexcept {
    if (cell == nullptr) return -1;
    // The lock goes before the cell that points to it. No thread may hold or wait for it at this
    // point.
    delete cell->lock;
    cell->lock = nullptr;
    delete cell;
    return 0;
}

template <typename Cell, typename Op>
int with_lock(Cell* cell, Op op) noexcept {
    if (cell == nullptr || cell->lock == nullptr) return -1;
    try {
        op(*cell->lock);
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace

extern "C" {

int qv_mutex_init(qv_mutex_t* handle) noexcept { return make<qv_mutex_cell, std::mutex>(handle); }

int qv_mutex_lock(qv_mutex_t handle) noexcept {
    return with_lock(handle, [](std::mutex& m) { m.lock(); });
}

int qv_mutex_unlock(qv_mutex_t handle) noexcept {
    // The calling thread must hold the mutex: std::mutex does not report a breach by throwing, so
    // no -1 would come back.
    return with_lock(handle, [](std::mutex& m) { m.unlock(); });
}

int qv_mutex_destroy(qv_mutex_t handle) noexcept { return unmake(handle); }

int qv_rwlock_init(qv_rwlock_t* handle) noexcept { return make<qv_rwlock_cell, std::shared_mutex>(handle); }

int qv_rwlock_read_lock(qv_rwlock_t handle) noexcept {
    return with_lock(handle, [](std::shared_mutex& m) { m.lock_shared(); });
}

int qv_rwlock_read_unlock(qv_rwlock_t handle) noexcept {
    return with_lock(handle, [](std::shared_mutex& m) { m.unlock_shared(); });
}

int qv_rwlock_write_lock(qv_rwlock_t handle) noexcept {
    return with_lock(handle, [](std::shared_mutex& m) { m.lock(); });
}

int qv_rwlock_write_unlock(qv_rwlock_t handle) noexcept {
    return with_lock(handle, [](std::shared_mutex& m) { m.unlock(); });
}

int qv_rwlock_destroy(qv_rwlock_t handle) noexcept { return unmake(handle); }

}  // extern "C"
