/*
 * Exercises the mutex, the reader-writer lock and the shared pool lock, first through their return
 * codes and then under real thread contention. A handle is made by init, used in lock and unlock
 * pairs that answer 0 on success and -1 when refused, and given up by destroy. Threads in the
 * contention tests share local variables by reference, so they are joined before those variables
 * go out of scope. The pool lock belongs to the whole process, so its test needs to be the first
 * to ask for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tessline/lock/ctx_pool_lock.h"
#include "tessline/lock/qv_lock.h"
#include "tessline/lock/qv_lock_cell.h"

namespace {

using namespace std::chrono_literals;

TEST(QvLock, NullHandlesAnswerMinusOne) {
    EXPECT_EQ(qv_mutex_init(nullptr), -1);
    EXPECT_EQ(qv_mutex_lock(nullptr), -1);
    EXPECT_EQ(qv_mutex_unlock(nullptr), -1);
    EXPECT_EQ(qv_mutex_destroy(nullptr), -1);
    EXPECT_EQ(qv_rwlock_init(nullptr), -1);
    EXPECT_EQ(qv_rwlock_read_lock(nullptr), -1);
    EXPECT_EQ(qv_rwlock_read_unlock(nullptr), -1);
    EXPECT_EQ(qv_rwlock_write_lock(nullptr), -1);
    EXPECT_EQ(qv_rwlock_write_unlock(nullptr), -1);
    EXPECT_EQ(qv_rwlock_destroy(nullptr), -1);
}

TEST(QvLock, DestroyOfAClearedCellFreesOnlyTheCell) {
    // ASan (in the sanitizer build) reports a double free or a leak here
    // if destroy frees a lock that is not there or misses the cell.
    auto* cleared = new qv_mutex_cell{};
    // An empty cell is no error for destroy, which answers 0, although lock and unlock refuse the
    // same kind of cell with -1.
    EXPECT_EQ(qv_mutex_destroy(cleared), 0);
    auto* clearedRw = new qv_rwlock_cell{};
    EXPECT_EQ(qv_rwlock_destroy(clearedRw), 0);
}

TEST(QvLock, ACellWithoutItsLockRefusesToLock) {
    // These cells live on the stack and so must not be passed to destroy, which frees the cell it
    // is given.
    qv_mutex_cell cell{};
    EXPECT_EQ(qv_mutex_lock(&cell), -1);
    EXPECT_EQ(qv_mutex_unlock(&cell), -1);
    qv_rwlock_cell rw{};
    EXPECT_EQ(qv_rwlock_read_lock(&rw), -1);
    EXPECT_EQ(qv_rwlock_write_lock(&rw), -1);
}

TEST(QvLock, MutexExcludesOtherHolders) {
    qv_mutex_t m = nullptr;
    ASSERT_EQ(qv_mutex_init(&m), 0);
    ASSERT_NE(m, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ASSERT_EQ(qv_mutex_lock(m), 0);
                // The increment is split around a yield to widen the window for a lost update.
                // Without exclusion, two threads could both read 5 and both store 6, and the total
                // would fall short of 160000.
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                ASSERT_EQ(qv_mutex_unlock(m), 0);
                if (i % 4096 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_EQ(qv_mutex_destroy(m), 0);
}

TEST(QvLock, ReadersHoldTogetherAndAWriterWaitsForThem) {
    qv_rwlock_t rw = nullptr;
    ASSERT_EQ(qv_rwlock_init(&rw), 0);

    // Two readers inside at the same time: each waits, holding its shared
    // lock, until both are in.
    std::atomic<int> inside{0};
    auto reader = [&] {
        ASSERT_EQ(qv_rwlock_read_lock(rw), 0);
        inside++;
        // The deadline turns a lock that admits one reader at a time into a failed expectation.
        // Without it, the first reader would wait forever while holding the lock the second one
        // needs.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(inside.load(), 2) << "the second reader was kept out";
        ASSERT_EQ(qv_rwlock_read_unlock(rw), 0);
    };
    std::thread r1(reader), r2(reader);
    r1.join();
    r2.join();

    // A writer does not get in while a reader holds the lock.
    ASSERT_EQ(qv_rwlock_read_lock(rw), 0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        ASSERT_EQ(qv_rwlock_write_lock(rw), 0);
        written = true;
        ASSERT_EQ(qv_rwlock_write_unlock(rw), 0);
    });
    // The pause gives the writer time to reach the lock. A writer that starts late cannot fail the
    // check below, it only makes it weaker.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(written.load());
    ASSERT_EQ(qv_rwlock_read_unlock(rw), 0);
    writer.join();
    EXPECT_TRUE(written.load());

    // And a reader waits for a writer.
    ASSERT_EQ(qv_rwlock_write_lock(rw), 0);
    std::atomic<bool> read{false};
    std::thread late([&] {
        ASSERT_EQ(qv_rwlock_read_lock(rw), 0);
        read = true;
        ASSERT_EQ(qv_rwlock_read_unlock(rw), 0);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(read.load());
    ASSERT_EQ(qv_rwlock_write_unlock(rw), 0);
    late.join();
    EXPECT_TRUE(read.load());
    EXPECT_EQ(qv_rwlock_destroy(rw), 0);
}

TEST(CtxPoolLock, MadeOnceOnFirstUseEvenWhenManyThreadsAskAtOnce) {
    EXPECT_EQ(tessline_ctx_pool_lock_if_made(), nullptr);
    std::vector<qv_rwlock_t> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // its own element, so the vector needs no lock.
        threads.emplace_back([&, i] { seen[i] = tessline_ctx_pool_lock(); });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (auto* lock : seen) EXPECT_EQ(lock, seen[0]);
    EXPECT_EQ(tessline_ctx_pool_lock_if_made(), seen[0]);
    EXPECT_EQ(qv_rwlock_write_lock(seen[0]), 0);
    EXPECT_EQ(qv_rwlock_write_unlock(seen[0]), 0);
}

}  // namespace
