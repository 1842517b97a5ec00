// The cells behind the lock handles of qv_lock.h. Only the lock layer and
// its tests look inside them.
#pragma once

#include <mutex>
#include <shared_mutex>

struct qv_mutex_cell {
    std::mutex* lock = nullptr;
};

struct qv_rwlock_cell {
    std::shared_mutex* lock = nullptr;
};
