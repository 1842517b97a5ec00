/*
 * Opens the database named by a DSN, sets owner-only modes on its files and tries to recover when
 * the first ping fails. The file path is derived from the DSN and used for directories, modes,
 * lock tests and side files, while opening uses the DSN itself, so both must lead to the same
 * file. Recovery closes the failed connection first and then goes in stages, from a plain reopen
 * to setting the write-ahead log aside, depending on whether another process holds a lock.
 */
#include "zorvkey/setup/database_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/file.h"
#include "log/log.h"

namespace zorv::setup {
namespace {

namespace fs = std::filesystem;

Error OsError(std::string_view what, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// True when no other process holds a lock on the database or its shared
// memory file, so that removing side files cannot take anything from a
// process that is using them.
bool NoOtherUser(const std::string& path) {
  for (const std::string& file : {path, path + "-shm"}) {
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    // A file that cannot be opened is passed over; the shared memory file is often absent.
    if (fd < 0) continue;
    struct flock lk {};
    // Zeroed start and length cover the whole file. A write lock conflicts with any other lock, so
    // asking for one reveals readers too; F_GETLK only asks and takes nothing. Closing the
    // descriptor drops this process's own POSIX locks on the file, so call this only after its
    // connection is closed.
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    bool free = ::fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type == F_UNLCK;
    ::close(fd);
    if (!free) return false;
  }
  return true;
}

Result<std::shared_ptr<store::Database>> Reopen(const std::string& dsn) {
  auto db = store::Database::Open(dsn);
  if (!db.ok()) return Error::Wrap(fmt::format("failed to reopen database after WAL recovery: {}", dsn), db.error());
  // A handle alone does not prove that the database can be used, so recovery counts as done only
  // after a ping.
  if (Status s = (*db)->Ping(); !s.ok()) {
    return Error::Wrap(fmt::format("database unavailable after WAL recovery: {}", dsn), s.error());
  }
  return db;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DatabaseFilePath(const std::string& dsn) {
  std::string_view rest(dsn);
  rest = rest.substr(0, rest.find('?'));
  // Plain paths are returned without decoding, so a percent sign in them stays as it is.
  if (!rest.starts_with("file:")) return std::string(rest);
  // A URI as SQLite reads it: an optional authority (empty or
  // "localhost"), then the path, percent-decoded, up to a fragment.
  rest.remove_prefix(5);
  rest = rest.substr(0, rest.find('#'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // "%20" becomes 2 * 16 + 0 = 32, a space. An incomplete or invalid escape is copied literally,
    // and the bounds test keeps both digit reads inside the text.
    if (rest[i] == '%' && i + 2 < rest.size() && HexDigit(rest[i + 1]) >= 0 && HexDigit(rest[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(rest[i + 1]) * 16 + HexDigit(rest[i + 2])));
      i += 2;
    } else {
      out.push_back(rest[i]);
    }
  }
  return out;
}

Result<std::shared_ptr<store::Database>> setupDatabase(const std::string& dsn) {
  bool file_backed = !(dsn.starts_with(":memory:") || dsn.find("file::memory:") != std::string::npos);
  std::string path = DatabaseFilePath(dsn);
  if (file_backed) {
    fs::path dir = fs::path(path).parent_path();
    // A bare file name has no parent, so there is nothing to create.
    if (Status s = dir.empty() ? Ok() : MakePrivateDirs(dir.string()); !s.ok()) {
      return Error::Wrap(fmt::format("failed to create database directory: {}", dir.string()), s.error());
    }
    log::Debugf("Database directory verified/created: {}", dir.string());
    // O_EXCL separates a new file from an existing one, whose content is not touched. SQLite
    // accepts the empty file as a new database, so the mode is set before any data is written.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // whatever the umask
      ::close(fd);
      log::Debugf("Created database file with restrictive permissions (0600): {}", path);
    } else if (errno == EEXIST) {
      if (::chmod(path.c_str(), 0600) != 0) {
        log::Warnf("Failed to set restrictive permissions on existing DB file: {}",
                   OsError("chmod", path, errno));
      } else {
        log::Debugf("Updated database file permissions to 0600: {}", path);
      }
    }
  }

  // "file:a.db" gets a "?", "file:a.db?cache=shared" an "&". Reopening uses this same string and
  // so keeps the settings.
  std::string full = dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "_busy_timeout=5000&_journal_mode=WAL";
  auto db = store::Database::Open(full);
  if (!db.ok()) return Error::Wrap(fmt::format("failed to open database: {}", full), db.error());

  if (Status ping = (*db)->Ping(); !ping.ok() && file_backed) {
    log::Warnf("Database ping failed ({}); attempting WAL recovery by removing stale .db-shm/.db-wal files",
               ping.error());
    (void)(*db)->Close();
    if (!NoOtherUser(path)) {
      // Another process has the database open: its side files are in use.
      log::Warnf("Database is open in another process; keeping its -shm and -wal files");
      db = Reopen(full);
    } else {
      // The shared-memory index is rebuilt from the write-ahead log, so
      // removing it loses nothing; the log itself holds committed
      // transactions and is only ever moved aside.
      std::string shm = path + "-shm";
      if (::unlink(shm.c_str()) == 0) {
        log::Infof("Removed stale {} file: {}", "shared memory", shm);
      } else if (errno != ENOENT) {
        log::Warnf("Failed to remove stale {} file {}: {}", "shared memory", shm, OsError("remove", shm, errno));
      }
      db = Reopen(full);
      // The log is touched only if a reopen without the old index still fails.
      if (!db.ok()) {
        std::string wal = path + "-wal";
        auto stamp = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
        // The time in seconds keeps the names of separate recoveries apart.
        std::string aside = fmt::format("{}.{}.aside", wal, stamp);
        // Transactions that were only in the log are then absent from the reopened database but
        // remain in the renamed file.
        if (::rename(wal.c_str(), aside.c_str()) == 0) {
          log::Infof("Moved stale {} file aside: {} -> {}", "WAL", wal, aside);
        } else if (errno != ENOENT) {
          log::Warnf("Failed to remove stale {} file {}: {}", "WAL", wal, OsError("rename", wal, errno));
        }
        db = Reopen(full);
      }
    }
    if (!db.ok()) return db.error();
    log::Infof("Database recovered and connection established successfully");
  }

  if (file_backed) {
    // These files may have appeared during opening, after the main file's mode was set. Their
    // absence is normal.
    for (const std::string& side : {path + "-shm", path + "-wal"}) {
      if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) {
        log::Warnf("Failed to set permissions on {}: {}", side, OsError("chmod", side, errno));
      }
    }
  }
  log::Debugf("Database connection established with DSN: {}", full);
  return db;
}

}  // namespace zorv::setup
