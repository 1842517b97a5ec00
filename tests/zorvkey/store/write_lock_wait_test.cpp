// Writers wait for a write lock that another connection holds for as long
// as the database's write-lock wait, beyond one busy time-out: BEGIN
// IMMEDIATE asks again, and a deferred batch that meets the lock runs again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "zorvkey/store/database.h"
#include "zorvkey/store/pkcs11_repo.h"
#include "zorvkey/types/pkcs11.h"

namespace zorv::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both handles ask for a busy time-out of 100, far below the longer waits under test, so those
// have to come from the write-lock wait set on waiter_. holder_ takes the lock and waiter_
// competes for it.
class WriteLockWait : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zorv-lockwait-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "lock.db").string();
    std::filesystem::remove(path_);
    // Two handles, as two processes would have.
    holder_ = *Database::Open(path_ + "?_busy_timeout=100&_journal_mode=WAL");
    waiter_ = *Database::Open(path_ + "?_busy_timeout=100&_journal_mode=WAL");
    ASSERT_TRUE(holder_->Exec("CREATE TABLE t (v INTEGER)").ok());
  }
  // The handles are still open at this point, as the members go with the fixture itself; POSIX
  // lets open files be unlinked.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<Database> holder_;
  std::shared_ptr<Database> waiter_;
};

TEST_F(WriteLockWait, ImmediateTransactionsWaitUpToTheWriteLockWait) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    std::chrono::milliseconds held;  // how long the other connection keeps the lock
    bool begins;
  };
  // The second case should begin after about 600 ms of its 3000 ms. The third gives up after 400
  // ms, well before the release at 2000 ms.
  const Case cases[] = {
      {"no wait: one busy time-out", 0ms, 1000ms, false},
      {"lock released within the wait", 3000ms, 600ms, true},
      {"lock held past the wait", 400ms, 2000ms, false},
  };
  // Counts the holder's rows from earlier rounds. The holder commits in each round, also where the
  // waiter fails, and the waiter inserts nothing.
  std::int64_t committed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waiter_->SetWriteLockWait(c.wait);
    auto held = Transaction::Begin(holder_, true);
    ASSERT_TRUE(held.ok()) << held.error().Message();
    ASSERT_TRUE((*held)->Exec("INSERT INTO t VALUES (1)").ok());
    // Begin blocks the main thread, so the release needs a thread of its own. It uses held and c
    // by reference, which is why it is joined before the round ends.
    std::thread release([&] {
      std::this_thread::sleep_for(c.held);
      ASSERT_TRUE(held->Commit().ok());
    });
    const auto start = Clock::now();
    auto tx = Transaction::Begin(waiter_, true);
    const auto took = Clock::now() - start;
    if (c.begins) {
      ASSERT_TRUE(tx.ok()) << tx.error().Message();
      // The releasing thread may start its sleep before start is read, so the measured time can
      // fall a little short of held; 50 ms covers that.
      EXPECT_GE(took, c.held - 50ms);
      // It sees what the holder committed meanwhile.
      EXPECT_EQ((*tx)->QueryRow("SELECT COUNT(*) FROM t")->Int(0), committed + 1);
      ASSERT_TRUE(tx->Commit().ok());
    } else {
      ASSERT_FALSE(tx.ok());
      EXPECT_TRUE(tx.error().IsKind(kDbBusy)) << tx.error().Message();
      EXPECT_GE(took, c.wait);
      // A call that sat out the full 2000 ms of the third case would break its bound of 400 + 1000
      // ms.
      EXPECT_LT(took, c.wait + 1000ms);
    }
    release.join();
    ++committed;
  }
}

TEST_F(WriteLockWait, DeferredTransactionsAndOtherErrorsDoNotWait) {
  // 5000 ms stands well clear of the 1000 ms limits below, so a wait applied to either call would
  // show.
  waiter_->SetWriteLockWait(5000ms);
  auto held = Transaction::Begin(holder_, true);
  ASSERT_TRUE(held.ok());
  // A deferred transaction reads beside the writer at once.
  const auto start = Clock::now();
  auto reader = Transaction::Begin(waiter_, false);
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  EXPECT_TRUE((*reader)->Query("SELECT * FROM t").ok());
  EXPECT_LT(Clock::now() - start, 1000ms);
  reader->Rollback();
  held->Rollback();

  // A failure that is not a busy lock is returned at once.
  auto conn = waiter_->Acquire();
  ASSERT_TRUE(conn.ok());
  // SQLite refuses a BEGIN inside an open transaction, which gives the next call an error that has
  // nothing to do with locks.
  ASSERT_TRUE((*conn)->Exec("BEGIN").ok());
  const auto again = Clock::now();
  auto nested = Transaction::Begin(std::move(conn).value(), true);
  ASSERT_FALSE(nested.ok());
  EXPECT_FALSE(nested.error().IsKind(kDbBusy)) << nested.error().Message();
  EXPECT_LT(Clock::now() - again, 1000ms);
}

TEST_F(WriteLockWait, ABatchThatMeetsAHeldLockRunsAgainWithinTheWait) {
  auto repo = NewPKCS11Repository(waiter_);
  ASSERT_TRUE(repo.ok()) << repo.error().Message();
  auto insert = [&](const std::string& id) {
    std::vector<types::Attribute> object = {{CKA_CLASS, std::uint64_t{CKO_CERTIFICATE}, true},
                                            {CKA_LABEL, Bytes(id.begin(), id.end()), true},
                                            {types::OBJECT_ID, id, true}};
    // The object is captured by value because it is local to insert; a repeated run then writes
    // the same attributes again.
    return [&repo, object](Transaction& tx) { return (*repo)->InsertTx(tx, object).status(); };
  };
  auto rows = [&] { return waiter_->QueryRow("SELECT COUNT(*) FROM PKCS11_OBJECT")->Int(0); };
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    bool written;
  };
  const Case cases[] = {{"no wait", 0ms, false}, {"within the wait", 3000ms, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waiter_->SetWriteLockWait(c.wait);
    auto held = Transaction::Begin(holder_, true);
    ASSERT_TRUE(held.ok());
    std::thread release([&] {
      std::this_thread::sleep_for(600ms);
      held->Rollback();
    });
    // Counting works while the lock is held, since WAL readers do not block on a writer. The
    // holder writes nothing, so a change in the count comes from the batch.
    const std::int64_t before = rows();
    const std::string id = std::string("c-") + (c.written ? "w" : "n");
    Status s = (*repo)->Execute({insert(id + "1"), insert(id + "2")});
    release.join();
    if (c.written) {
      ASSERT_TRUE(s.ok()) << s.error().Message();
      // Exactly two more rows: an attempt cut short by the lock must leave nothing behind for the
      // repeat to add to.
      EXPECT_EQ(rows(), before + 2);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().Has(kDbBusy)) << s.error().Message();
      EXPECT_EQ(rows(), before);
    }
  }
  // Other failures are not run again: the batch stops at once.
  int calls = 0;
  Status failed = (*repo)->Execute({[&](Transaction&) -> Status {
    ++calls;
    return Error("not a lock");
  }});
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zorv::store
