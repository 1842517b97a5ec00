#include "ctx_pool_lock.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace {

std::once_flag made;
std::atomic<qv_rwlock_t> pool_lock{nullptr};

// Runs when the module is unloaded, which OpenSSL does only after freeing
// every provider context, or at the very end of the process, after
// OpenSSL's own clean-up: no context is left to take the lock.
__attribute__((destructor)) void drop_pool_lock() {
    if (qv_rwlock_t lock = pool_lock.exchange(nullptr)) (void)qv_rwlock_destroy(lock);
}

}  // namespace

extern "C" qv_rwlock_t tessline_ctx_pool_lock(void) noexcept {
    try {
        // A callable that throws leaves the flag unset, so a failed attempt
        // is tried again by the next caller.
        std::call_once(made, [] {
            qv_rwlock_t lock = nullptr;
            if (qv_rwlock_init(&lock) != 0) throw std::runtime_error("no lock");
            pool_lock.store(lock, std::memory_order_release);
        });
    } catch (...) {
        return nullptr;
    }
    return pool_lock.load(std::memory_order_acquire);
}

extern "C" qv_rwlock_t tessline_ctx_pool_lock_if_made(void) noexcept {
    return pool_lock.load(std::memory_order_acquire);
}
