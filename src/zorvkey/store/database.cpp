/*
 * Wraps SQLite in a small pool. A Database lends out connections through Acquire, and the
 * destructor of PooledConnection gives them back through Release. A Connection caches its prepared
 * statements and runs them; a Transaction keeps one connection from BEGIN to COMMIT or ROLLBACK.
 * SqliteError sorts result codes into kinds, and the busy kind drives the retries. The idle list
 * and the closed flag are guarded by mu_, while a Connection has no lock and must have one user at
 * a time.
 */
#include "zorvkey/store/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>

namespace zorv::store {
namespace {

// Limits the idle connections, not the open ones: Acquire opens another whenever none is idle, and
// Release closes what does not fit.
constexpr std::size_t kMaxIdle = 4;

// The whole text must be a number: "5000" passes, while "5000ms", "+5" and an empty value fail.
Result<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return Error(fmt::format("invalid number {:?}", s));
  return v;
}

Status Bind(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // SQLite counts parameters from 1, so args[0] goes to the first one. Too many arguments fail
    // with a range error; parameters left over stay NULL.
    int idx = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            return sqlite3_bind_null(st, idx);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(st, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(st, idx, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the cached statement never points
            // into args.
            return sqlite3_bind_text64(st, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(st, idx, v.data(), v.size(), SQLITE_TRANSIENT);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) return SqliteError(db, rc, "bind");
  }
  return Ok();
}

Value ColumnValue(sqlite3_stmt* st, int i) {
  // The type is asked for first, because the column calls may convert the value in place and leave
  // its type undefined.
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return std::int64_t{sqlite3_column_int64(st, i)};
    case SQLITE_FLOAT: return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The length comes from SQLite and not from a terminator, so text with embedded zero bytes
      // survives.
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      // An empty blob comes as a null pointer with length 0 and gives empty Bytes, which stays
      // distinct from Null.
      return Bytes(p, p + sqlite3_column_bytes(st, i));
    }
    default: return Null{};
  }
}

// Resets a cached statement after its run, whatever the outcome: a
// statement left mid-step would keep its read transaction open.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    // Without this the next run of the cached statement would inherit the old values.
    sqlite3_clear_bindings(s);
  }
};

// Binds and steps a prepared statement; calls on_row for each row.
template <class OnRow>
Status Step(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args, OnRow&& on_row) {
  // Stands before Bind so that a failed bind is cleaned up too. Its destructor runs after the
  // returned error is built, so the message is read before the reset.
  Reset reset{st};
  if (Status b = Bind(db, st, args); !b.ok()) return b;
  while (true) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return Ok();
    if (rc != SQLITE_ROW) return SqliteError(db, rc);
    on_row(st);
  }
}

// Numbers the memory databases, so two of them in one process get different names and do not share
// data.
std::atomic<unsigned> g_memory_seq{0};

}  // namespace

// Call it right after the failure, since sqlite3_errmsg describes the latest call on the
// connection. The low byte of rc is the primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xFF is 5,
// SQLITE_BUSY, hence kDbBusy. The Error is still given the full code.
Error SqliteError(sqlite3* db, int rc, std::string_view what) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!what.empty()) msg = fmt::format("{}: {}", what, msg);
  int primary = rc & 0xFF;
  const ErrorKind* kind = &kDbError;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) kind = &kDbBusy;
  if (primary == SQLITE_CONSTRAINT) kind = &kDbConstraint;
  return Error(msg, *kind, rc);
}

// NULL, text and floating-point values all read as 0. An index past the last column throws from
// at().
std::int64_t Row::Int(std::size_t i) const {
  const auto* v = std::get_if<std::int64_t>(&columns.at(i));
  return v ? *v : 0;
}

std::string Row::Text(std::size_t i) const {
  const Value& v = columns.at(i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Bytes>(&v)) return ToString(*b);
  return {};
}

// For example "/d/a.db?_busy_timeout=5000&_journal_mode=WAL" gives the path "/d/a.db", 5000 ms and
// "WAL". The query is cut off the path, so options not read here do not reach SQLite.
Result<DsnSettings> ParseDsn(std::string_view dsn) {
  DsnSettings out;
  std::string_view path = dsn;
  std::string_view query;
  if (auto q = dsn.find('?'); q != std::string_view::npos) {
    path = dsn.substr(0, q);
    query = dsn.substr(q + 1);
  }
  out.memory = dsn.starts_with(":memory:") || dsn.find("file::memory:") != std::string_view::npos;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // A key without "=" has an empty value, which _busy_timeout rejects as not a number.
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (key == "_busy_timeout") {
      auto ms = ParseInt(value);
      if (!ms.ok()) return Error::Wrap("invalid _busy_timeout", ms.error());
      out.busy_timeout_ms = static_cast<int>(*ms);
    } else if (key == "_journal_mode") {
      for (char c : value) {
        if (!std::isalpha(static_cast<unsigned char>(c))) return Error(fmt::format("invalid _journal_mode {:?}", value));
      }
      out.journal_mode = std::string(value);
    }
    // Other driver options are not ours to interpret.
  }
  if (out.memory) {
    // Each process-local memory database is shared by the pool's
    // connections and private to this Database.
    out.path = fmt::format("file:zorvmem{}?mode=memory&cache=shared", g_memory_seq.fetch_add(1));
  } else {
    out.path = std::string(path);
  }
  // SQLite would take an empty name as a request for a temporary database that vanishes on close.
  if (out.path.empty()) return Error("empty database path", kDbError);
  return out;
}

Connection::~Connection() {
  // Statements go first: sqlite3_close_v2 keeps a connection alive while any of its statements is
  // not finalized.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

// The cache owns the returned statement, so callers must not finalize it. The key is the exact SQL
// text, and only the first statement in that text is compiled.
Result<sqlite3_stmt*> Connection::Prepared(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return SqliteError(db_, rc);
  }
  // SQLite reports success with no statement for text that holds only blanks or comments.
  if (st == nullptr) return Error("empty statement", kDbError);
  // Statements built from templates vary without end; the cache starts
  // over rather than grow.
  if (cache_.size() >= kMaxCachedStatements) {
    for (auto& [text, old] : cache_) sqlite3_finalize(old);
    cache_.clear();
  }
  cache_.emplace(std::string(sql), st);
  return st;
}

template <class OnRow>
Status Connection::Run(std::string_view sql, const std::vector<Value>& args, OnRow&& on_row) {
  auto st = Prepared(sql);
  if (!st.ok()) return st.error();
  return Step(db_, *st, args, std::forward<OnRow>(on_row));
}

Result<std::int64_t> Connection::Exec(std::string_view sql, const std::vector<Value>& args) {
  Status s = Run(sql, args, [](sqlite3_stmt*) {});
  if (!s.ok()) return s.error();
  // SQLite keeps this count from the latest INSERT, UPDATE or DELETE, so after a BEGIN or a CREATE
  // it is not about that statement.
  return std::int64_t{sqlite3_changes64(db_)};
}

// Copies every row out before returning, so the result stays valid after the statement is reset
// and the connection is back in the pool.
Result<std::vector<Row>> Connection::Query(std::string_view sql, const std::vector<Value>& args) {
  std::vector<Row> rows;
  Status s = Run(sql, args, [&](sqlite3_stmt* st) {
    Row r;
    int n = sqlite3_column_count(st);
    r.columns.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) r.columns.push_back(ColumnValue(st, i));
    rows.push_back(std::move(r));
  });
  if (!s.ok()) return s.error();
  return rows;
}

// Reads the full result and keeps its first row, so a query that can match many rows should carry
// its own LIMIT.
Result<Row> Connection::QueryRow(std::string_view sql, const std::vector<Value>& args) {
  auto rows = Query(sql, args);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return Error("sql: no rows in result set", kDbNoRows);
  return std::move(rows->front());
}

// Belongs to this connection: ask the one that did the insert, before it goes back to the pool.
std::int64_t Connection::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

PooledConnection::PooledConnection(std::shared_ptr<Database> owner, std::unique_ptr<Connection> conn)
    : owner_(std::move(owner)), conn_(std::move(conn)) {}

PooledConnection::~PooledConnection() {
  // After a move conn_ is empty, so only the last holder gives the connection back.
  if (owner_ && conn_) owner_->Release(std::move(conn_));
}

Result<Transaction> Transaction::Begin(std::shared_ptr<Database> db, bool immediate) {
  auto conn = db->Acquire();
  if (!conn.ok()) return conn.error();
  return Begin(std::move(conn).value(), immediate);
}

// A plain BEGIN takes no lock until the first statement needs one; BEGIN IMMEDIATE takes the write
// lock at once or reports busy. The wait is checked only after a failed attempt, so the last
// attempt may run past it by up to one busy time-out.
Result<Transaction> Transaction::Begin(PooledConnection conn, bool immediate) {
  if (!immediate) {
    auto begun = conn->Exec("BEGIN");
    if (!begun.ok()) return begun.error();
    return Transaction(std::move(conn));
  }
  const BusyRetry retry(conn.Owner() ? conn.Owner()->WriteLockWait() : std::chrono::milliseconds(0));
  while (true) {
    // Each attempt waits the connection's busy time-out.
    auto begun = conn->Exec("BEGIN IMMEDIATE");
    if (begun.ok()) return Transaction(std::move(conn));
    if (!retry.Again(begun.error())) return begun.error();
  }
}

// Does the pausing itself, so callers just loop while it returns true. Errors other than busy end
// the loop at once.
bool BusyRetry::Again(const Error& e) const {
  if (!e.Has(kDbBusy) || std::chrono::steady_clock::now() >= give_up_) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::move(other.conn_)), done_(other.done_) {
  // Keeps the destructor of the emptied object from rolling back through a connection it no longer
  // has.
  other.done_ = true;
}

Transaction::~Transaction() {
  // Runs before conn_ is destroyed, so the connection reaches Release outside a transaction and
  // can be reused.
  if (!done_) Rollback();
}

Status Transaction::Commit() {
  // Set first, so the destructor does not roll back again. A COMMIT that fails as busy leaves the
  // transaction open, which is why the failure path ends it explicitly.
  done_ = true;
  auto r = conn_->Exec("COMMIT");
  if (!r.ok()) {
    (void)conn_->Exec("ROLLBACK");
    return r.error();
  }
  return Ok();
}

void Transaction::Rollback() {
  done_ = true;
  (void)conn_->Exec("ROLLBACK");
}

// For a file nothing is opened yet, so a bad path shows up at the first Acquire or Ping.
Result<std::shared_ptr<Database>> Database::Open(std::string_view dsn) {
  auto settings = ParseDsn(dsn);
  if (!settings.ok()) return settings.error();
  std::shared_ptr<Database> db(new Database(std::move(settings).value()));
  if (db->settings_.memory) {
    // SQLite discards a shared memory database when its last connection closes; this one is kept
    // out of the pool to hold the data.
    auto anchor = db->Connect();
    if (!anchor.ok()) return anchor.error();
    db->memory_anchor_ = std::move(anchor).value();
  }
  return db;
}

Database::~Database() = default;

Result<std::unique_ptr<Connection>> Database::Connect() {
  sqlite3* raw = nullptr;
  // NOMUTEX relies on the pool lending a connection to one user at a time. The URI flag is needed
  // for the "file:zorvmem0?mode=memory" names from ParseDsn.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(settings_.path.c_str(), &raw, flags, nullptr);
  // Wrapped before rc is checked, because a failed open usually still returns a handle that has to
  // be closed.
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (rc != SQLITE_OK) return SqliteError(raw, rc, "open");
  sqlite3_extended_result_codes(raw, 1);
  if (settings_.busy_timeout_ms > 0) sqlite3_busy_timeout(raw, settings_.busy_timeout_ms);
  if (!settings_.journal_mode.empty() && !settings_.memory) {
    // Switching a fresh file to WAL takes an exclusive lock that SQLite
    // does not wait for: processes opening a new database together get
    // "database is locked" at once. Retry within the busy time-out.
    const std::string pragma = fmt::format("PRAGMA journal_mode={}", settings_.journal_mode);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.busy_timeout_ms);
    while (true) {
      auto mode = conn->Query(pragma);
      if (mode.ok()) break;
      if (!mode.error().IsKind(kDbBusy) || std::chrono::steady_clock::now() >= deadline) return mode.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return conn;
}

Status Database::Ping() {
  auto conn = Acquire();
  if (!conn.ok()) return conn.error();
  auto r = (*conn)->Query("SELECT 1");
  return r.ok() ? Ok() : Status(r.error());
}

Result<PooledConnection> Database::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("sql: database is closed", kDbClosed);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return PooledConnection(shared_from_this(), std::move(conn));
    }
  }
  // Runs without the lock, since connecting may wait for the busy time-out. If Close comes in
  // between, the connection is still handed out, and Release then closes it.
  auto conn = Connect();
  if (!conn.ok()) return conn.error();
  return PooledConnection(shared_from_this(), std::move(conn).value());
}

void Database::Release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  // A connection in the middle of a transaction is not reused.
  if (closed_ || idle_.size() >= kMaxIdle || !sqlite3_get_autocommit(conn->Raw())) return;
  idle_.push_back(std::move(conn));
}

// Two calls may run on different connections, so statements that belong together need a
// Transaction.
Result<std::int64_t> Database::Exec(std::string_view sql, const std::vector<Value>& args) {
  auto conn = Acquire();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec(sql, args);
}

Result<std::vector<Row>> Database::Query(std::string_view sql, const std::vector<Value>& args) {
  auto conn = Acquire();
  if (!conn.ok()) return conn.error();
  return (*conn)->Query(sql, args);
}

Result<Row> Database::QueryRow(std::string_view sql, const std::vector<Value>& args) {
  auto conn = Acquire();
  if (!conn.ok()) return conn.error();
  return (*conn)->QueryRow(sql, args);
}

void Database::SetWriteLockWait(std::chrono::milliseconds wait) {
  // A negative wait counts as zero.
  write_lock_wait_ms_.store(std::max<std::int64_t>(0, wait.count()));
}

std::chrono::milliseconds Database::WriteLockWait() const {
  return std::chrono::milliseconds(write_lock_wait_ms_.load());
}

// Takes the idle connections under the lock and closes them outside it. Connections still lent out
// keep working until their Release, and the memory anchor stays, so a memory database keeps its
// data until Reopen.
Status Database::Close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing.swap(idle_);
  }
  closing.clear();  // sqlite3_close_v2 on each
  return Ok();
}

// Only lifts the ban on Acquire; a file that cannot be opened is noticed there, not here.
Status Database::Reopen() {
  std::lock_guard lock(mu_);
  closed_ = false;
  return Ok();
}

bool Database::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zorv::store
