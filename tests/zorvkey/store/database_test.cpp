/*
 * Covers the SQLite layer from the connection string up: parsing options, running statements
 * through pooled connections, immediate transactions, closing and reopening, and in-memory
 * databases. File tests start from a database path cleared by TempDb, and failures are told apart
 * by error kind rather than by message text.
 */
#include "zorvkey/store/database.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zorv::store {
namespace {

// The directory is per process and any earlier file of that name is removed, so CREATE TABLE
// cannot meet an existing table.
std::string TempDb(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("zorv-db-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::filesystem::remove(path);
  return path.string();
}

TEST(ParseDsn, AppliesDriverOptionsInsteadOfNamingAFile) {
  auto s = ParseDsn("/tmp/x/zorvkey.db?_busy_timeout=5000&_journal_mode=WAL");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->path, "/tmp/x/zorvkey.db");
  EXPECT_EQ(s->busy_timeout_ms, 5000);
  EXPECT_EQ(s->journal_mode, "WAL");
  EXPECT_FALSE(s->memory);
  EXPECT_TRUE(ParseDsn(":memory:?_busy_timeout=5000")->memory);
  // Option values must match as a whole: "WAL;DROP" and "5s" fail the parse instead of being cut
  // to "WAL" and 5.
  EXPECT_FALSE(ParseDsn("/tmp/a.db?_journal_mode=WAL;DROP").ok());
  EXPECT_FALSE(ParseDsn("/tmp/a.db?_busy_timeout=5s").ok());
}

TEST(Database, FileDatabaseInWalModeSharedByConnections) {
  std::string path = TempDb("wal.db");
  auto db = Database::Open(path + "?_busy_timeout=5000&_journal_mode=WAL");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->Ping().ok());
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (k TEXT, v BLOB)").ok());
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (?, ?)", {std::string("a"), Bytes{1, 2}}).ok());
  auto mode = (*db)->QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->Text(0), "wal");
  // Text and blob never compare equal.
  EXPECT_EQ((*db)->Query("SELECT * FROM t WHERE k = ?", {Bytes{'a'}})->size(), 0u);
  EXPECT_EQ((*db)->Query("SELECT * FROM t WHERE k = ?", {std::string("a")})->size(), 1u);
  // QueryRow turns an empty result into a kDbNoRows error, whereas Query reports it as success
  // with size 0.
  auto none = (*db)->QueryRow("SELECT * FROM t WHERE k = 'zz'");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().IsKind(kDbNoRows));
}

TEST(Database, ImmediateTransactionsExcludeEachOtherAndRollBackWhenDropped) {
  std::string path = TempDb("tx.db");
  auto db = *Database::Open(path + "?_busy_timeout=200&_journal_mode=WAL");
  ASSERT_TRUE(db->Exec("CREATE TABLE t (v INTEGER)").ok());
  {
    auto tx = Transaction::Begin(db, true);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (1)").ok());
    // An immediate transaction takes the write lock at Begin, so the conflict shows here and not
    // at the first write. The second Begin gives up with kDbBusy under the 200 ms timeout.
    auto second = Transaction::Begin(db, true);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().IsKind(kDbBusy)) << second.error().Message();
  }
  // Leaving the block destroyed tx without a Commit, which undid the insert and released the lock
  // for the next Begin.
  EXPECT_EQ(db->Query("SELECT * FROM t")->size(), 0u);
  auto tx = *Transaction::Begin(db, true);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)").ok());
  ASSERT_TRUE(tx.Commit().ok());
  EXPECT_EQ(db->Query("SELECT * FROM t")->size(), 1u);
}

TEST(Database, CloseRefusesConnectionsUntilReopened) {
  auto db = *Database::Open(TempDb("close.db"));
  ASSERT_TRUE(db->Ping().ok());
  ASSERT_TRUE(db->Close().ok());
  auto r = db->Exec("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsKind(kDbClosed));
  ASSERT_TRUE(db->Reopen().ok());
  EXPECT_TRUE(db->Ping().ok());
}

TEST(Database, MemoryDatabaseIsSharedAcrossThePool) {
  auto db = *Database::Open(":memory:");
  // Holding both connections at once forces two distinct ones. A plain SQLite ":memory:" database
  // belongs to a single connection, so b sees a's table only because the pool shares one.
  auto a = *db->Acquire();
  auto b = *db->Acquire();
  ASSERT_TRUE(a->Exec("CREATE TABLE t (v INTEGER)").ok());
  ASSERT_TRUE(a->Exec("INSERT INTO t VALUES (7)").ok());
  EXPECT_EQ(b->QueryRow("SELECT v FROM t")->Int(0), 7);
}

}  // namespace
}  // namespace zorv::store
