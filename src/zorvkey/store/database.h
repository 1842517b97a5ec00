// The SQLite access layer shared by the stores: one database file, a pool
// of connections, and connections of their own for write transactions.
//
// Every connection is opened with the settings of the connection string
// ("path?_busy_timeout=5000&_journal_mode=WAL"): they are applied to the
// connection, never passed on as part of the file name.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"

namespace zorv::store {

// Error kinds of this layer. The code of such an error is SQLite's
// extended result code.
inline constexpr ErrorKind kDbError{"database"};       // any failure of the database
inline constexpr ErrorKind kDbNoRows{"no_rows"};       // a query for one row found none
inline constexpr ErrorKind kDbBusy{"database_busy"};   // SQLITE_BUSY or SQLITE_LOCKED
inline constexpr ErrorKind kDbConstraint{"constraint"};
inline constexpr ErrorKind kDbClosed{"database_closed"};

// A value bound to or read from a statement. Text and blob are distinct:
// they never compare equal in SQL.
struct Null {
  bool operator==(const Null&) const = default;
};
using Value = std::variant<Null, std::int64_t, double, std::string, Bytes>;

struct Row {
  std::vector<Value> columns;
  bool IsNull(std::size_t i) const { return std::holds_alternative<Null>(columns.at(i)); }
  std::int64_t Int(std::size_t i) const;       // 0 for anything but an integer
  std::string Text(std::size_t i) const;       // text, or the bytes of a blob; "" for others
  const Value& At(std::size_t i) const { return columns.at(i); }
};

struct DsnSettings {
  std::string path;               // file path, or a "file:" URI for memory databases
  bool memory = false;
  int busy_timeout_ms = 0;
  std::string journal_mode;       // "WAL", or empty for SQLite's default
};

// Splits a connection string into the file and its settings.
Result<DsnSettings> ParseDsn(std::string_view dsn);

class Database;

// One SQLite connection, used by one thread at a time.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement; returns the number of rows it changed.
  Result<std::int64_t> Exec(std::string_view sql, const std::vector<Value>& args = {});
  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& args = {});
  // The one row of a query; kDbNoRows when there is none.
  Result<Row> QueryRow(std::string_view sql, const std::vector<Value>& args = {});
  std::int64_t LastInsertRowId() const;

  sqlite3* Raw() { return db_; }

 private:
  friend class Database;
  explicit Connection(sqlite3* db) : db_(db) {}
  // The statement for this text, prepared once per connection.
  Result<sqlite3_stmt*> Prepared(std::string_view sql);
  template <class OnRow>
  Status Run(std::string_view sql, const std::vector<Value>& args, OnRow&& on_row);

  static constexpr std::size_t kMaxCachedStatements = 64;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// A connection taken from the pool for the caller alone; it goes back when
// this handle ends.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<Database> owner, std::unique_ptr<Connection> conn);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = default;
  ~PooledConnection();
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }
  const std::shared_ptr<Database>& Owner() const { return owner_; }

 private:
  std::shared_ptr<Database> owner_;
  std::unique_ptr<Connection> conn_;
};

// Paces the retries of work that met a write lock held elsewhere: while
// the wait given at construction lasts, a busy failure is worth another
// try after a short pause.
class BusyRetry {
 public:
  explicit BusyRetry(std::chrono::milliseconds wait) : give_up_(std::chrono::steady_clock::now() + wait) {}
  bool Again(const Error& e) const;

 private:
  std::chrono::steady_clock::time_point give_up_;
};

// A transaction on a connection of its own: BEGIN (deferred) or BEGIN
// IMMEDIATE, then Commit; it rolls back when dropped uncommitted. BEGIN
// IMMEDIATE keeps asking for the write lock for the database's write-lock
// wait (SetWriteLockWait) before it gives up as busy.
class Transaction {
 public:
  static Result<Transaction> Begin(std::shared_ptr<Database> db, bool immediate);
  // The same on a connection the caller already holds, so that a failure
  // to get a connection can be told from a failure to begin.
  static Result<Transaction> Begin(PooledConnection conn, bool immediate);
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Connection* operator->() { return &*conn_; }
  Connection& Conn() { return *conn_; }
  // The commit's own error on failure.
  Status Commit();
  void Rollback();

 private:
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
  PooledConnection conn_;
  bool done_ = false;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens the pool; no connection is made until the first use (Ping makes
  // one).
  static Result<std::shared_ptr<Database>> Open(std::string_view dsn);
  ~Database();

  const DsnSettings& Settings() const { return settings_; }

  // Makes sure a connection can be made and used.
  Status Ping();
  // A connection of its own from the pool.
  Result<PooledConnection> Acquire();
  // Convenience: one statement on a pooled connection.
  Result<std::int64_t> Exec(std::string_view sql, const std::vector<Value>& args = {});
  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& args = {});
  Result<Row> QueryRow(std::string_view sql, const std::vector<Value>& args = {});

  // How long BEGIN IMMEDIATE keeps waiting for a write lock that another
  // connection holds, beyond the busy time-out of a single attempt. A
  // writer may hold the lock across a network request; the others wait
  // that long instead of failing. 0 (the default): one attempt.
  void SetWriteLockWait(std::chrono::milliseconds wait);
  std::chrono::milliseconds WriteLockWait() const;

  // Closes every idle connection and refuses new ones until Reopen; the
  // WAL is checkpointed by SQLite when the last connection closes.
  Status Close();
  Status Reopen();
  bool IsClosed() const;

 private:
  friend class PooledConnection;
  explicit Database(DsnSettings settings) : settings_(std::move(settings)) {}
  Result<std::unique_ptr<Connection>> Connect();
  void Release(std::unique_ptr<Connection> conn);

  DsnSettings settings_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  bool closed_ = false;
  std::atomic<std::int64_t> write_lock_wait_ms_{0};
  // Keeps a shared-cache memory database alive between connections.
  std::unique_ptr<Connection> memory_anchor_;
};

// An error from a SQLite result code, of the right kind.
Error SqliteError(sqlite3* db, int rc, std::string_view what = {});

}  // namespace zorv::store
