// The lock layer under ThreadSanitizer: plain (non-atomic) data shared by
// threads is only ever touched under the layer's locks, so any ordering the
// locks fail to give is reported as a race (and the run fails).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "qv_lock.h"
#include "ctx_pool_lock.h"

namespace {

// A plain int is enough, because check() is called only on the main thread; the workers leave
// their results in variables that are read after the joins.
int failures = 0;

// Counts a failure and carries on, so one run can report several of them; main() turns the count
// into the exit status.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// Each && chain stops at the first call that does not answer -1, so the later calls of that chain
// are then not made and the message does not tell which one failed.
void nullHandles() {
    check(qv_mutex_init(nullptr) == -1 && qv_mutex_lock(nullptr) == -1 && qv_mutex_unlock(nullptr) == -1 &&
              qv_mutex_destroy(nullptr) == -1,
          "null mutex handles answer -1");
    check(qv_rwlock_init(nullptr) == -1 && qv_rwlock_read_lock(nullptr) == -1 &&
              qv_rwlock_read_unlock(nullptr) == -1 && qv_rwlock_write_lock(nullptr) == -1 &&
              qv_rwlock_write_unlock(nullptr) == -1 && qv_rwlock_destroy(nullptr) == -1,
          "null rwlock handles answer -1");
}

void mutexOrdersWriters() {
    qv_mutex_t m = nullptr;
    check(qv_mutex_init(&m) == 0, "mutex init");
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                qv_mutex_lock(m);
                // Only the mutex orders this plain increment. ThreadSanitizer can therefore report
                // a missing ordering even in a run where the total happens to reach 20000.
                ++counter;
                qv_mutex_unlock(m);
            }
        });
    }
    for (auto& t : threads) t.join();
    check(counter == 4 * 5000, "mutex: every increment counted");
    check(qv_mutex_destroy(m) == 0, "mutex destroy");
}

void readersTogetherWriterAlone() {
    qv_rwlock_t rw = nullptr;
    check(qv_rwlock_init(&rw) == 0, "rwlock init");

    // Readers together: both hold the shared lock at once.
    std::atomic<int> inside{0};
    std::atomic<bool> together{false};
    auto reader = [&] {
        qv_rwlock_read_lock(rw);
        // The count is never lowered, so once both readers are in it stays at 2. A reader that
        // leaves first cannot make the other miss the meeting.
        inside++;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (inside.load() == 2) together = true;
        qv_rwlock_read_unlock(rw);
    };
    std::thread r1(reader), r2(reader);
    r1.join();
    r2.join();
    check(together.load(), "two readers hold the lock together");

    // Writer alone: writers change plain data that readers read.
    long value[4] = {0, 0, 0, 0};
    // Atomic because several readers may set it while they hold the shared lock together; a plain
    // bool would be a race of the test's own making.
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                qv_rwlock_write_lock(rw);
                // Every write adds one to all four elements, so they are equal whenever no writer
                // is inside. A reader let in half way could see 7 in the first and 6 in the last,
                // which is why it compares those two.
                for (long& v : value) ++v;
                qv_rwlock_write_unlock(rw);
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                qv_rwlock_read_lock(rw);
                if (value[0] != value[3]) torn = true;
                qv_rwlock_read_unlock(rw);
            }
        });
    }
    for (auto& t : threads) t.join();
    check(!torn.load(), "readers never see a writer half way");
    check(value[0] == 2 * 3000, "every write counted");
    check(qv_rwlock_destroy(rw) == 0, "rwlock destroy");
}

void poolLockMadeOnce() {
    std::vector<qv_rwlock_t> seen(8, nullptr);
    std::vector<std::thread> threads;
    // All eight threads compete for the first call, each storing into its own element. The vector
    // is read only after the joins.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = tessline_ctx_pool_lock(); });
    for (auto& t : threads) t.join();
    // Starting from the null test keeps eight null answers from passing as eight equal ones.
    bool same = seen[0] != nullptr;
    for (auto* s : seen) same = same && s == seen[0];
    check(same, "the context-list lock is made once");
}

}  // namespace

int main() {
    nullHandles();
    mutexOrdersWriters();
    readersTogetherWriterAlone();
    poolLockMadeOnce();
    if (failures == 0) std::puts("lock layer: all checks passed");
    return failures == 0 ? 0 : 1;
}
