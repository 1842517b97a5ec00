/*
 * Writes log bytes through one file descriptor, which together with its path and day number is the
 * state a mutex guards. NewDailyRotator prepares the directories, opens the first file and tidies
 * up before handing the object out. From then on Write compares day numbers, and on a change
 * closes the old file, opens the next, tidies up again and passes the bytes to WriteAll. A
 * descriptor of -1 means no open file, and the next Write then opens one, also after Close.
 */
#include "log/daily_rotator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/file.h"

namespace zorv::log {
namespace {

constexpr std::string_view kArchiveDirName = "archived";
constexpr std::string_view kSuffix = ".log";
constexpr auto kRetention = std::chrono::days(15);
// YYYY-MM-DD
constexpr std::size_t kDateLen = 10;

// Takes the error number as a value, so that a caller can save it before a further call such as
// close overwrites errno.
zorv::Error OsError(std::string_view op, const std::string& path, int err) {
  return zorv::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Days since the epoch of a UTC time: the date's number, without formatting it.
std::int64_t UtcDay(SystemTime t) { return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count(); }

// Zero padding keeps the text at ten characters, which lets ArchiveActiveLogs compare it directly
// with the date in a file name.
std::string UtcDate(SystemTime t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Midnight UTC of a YYYY-MM-DD date; nothing when it is not a real date.
std::optional<SystemTime> ParseUtcDate(std::string_view s) {
  // The length is tested first, so the fixed positions below are all in range.
  if (s.size() != kDateLen || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Accepts digits alone: a sign or a blank makes the field invalid, and four digits at most
  // cannot overflow an int.
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = number(0, 4);
  auto m = number(5, 2);
  auto d = number(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{*y},
                                  std::chrono::month{static_cast<unsigned>(*m)},
                                  std::chrono::day{static_cast<unsigned>(*d)}};
  // Digits can still name no day, such as month 13 or February 30; ok() rejects those.
  if (!ymd.ok()) return std::nullopt;
  return SystemTime(std::chrono::sys_days(ymd));
}

// Names in dir of the form <base>-*.log.
std::vector<std::string> ListLogs(const std::string& dir, const std::string& base) {
  // The names are collected before the caller renames or deletes anything, so the directory does
  // not change under the running readdir loop. A directory that cannot be opened gives an empty
  // list.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  std::string prefix = base + "-";
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() >= prefix.size() + kSuffix.size() && name.starts_with(prefix) &&
        name.ends_with(kSuffix)) {
      // Copied, because name points into an entry that the next readdir may overwrite.
      out.emplace_back(name);
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

// archive_dir_ is built from the member log_dir_, since the parameter has been moved from by then.
// This relies on log_dir_ being declared first in the class.
DailyRotator::DailyRotator(std::string log_dir, std::string base_name, int pid)
    : log_dir_(std::move(log_dir)),
      archive_dir_(Join(log_dir_, kArchiveDirName)),
      base_name_(std::move(base_name)),
      pid_(pid) {}

DailyRotator::~DailyRotator() {
  if (current_file_ >= 0) ::close(current_file_);
}

Result<std::shared_ptr<DailyRotator>> NewDailyRotator(const std::string& log_dir,
                                                      const std::string& base_name) {
  // The constructor is private, so make_shared could not call it; this friend function can.
  std::shared_ptr<DailyRotator> r(new DailyRotator(log_dir, base_name, ::getpid()));
  Status made = MakePrivateDirs(r->archive_dir_);
  if (!made.ok()) {
    return zorv::Error::Wrap(fmt::format("failed to create log directories {}", Quote(r->archive_dir_)),
                       made.error());
  }
  // One clock reading gives both the file name and current_day_, so the two agree even when
  // midnight passes during the open.
  const SystemTime now = Now();
  Status opened = r->OpenNewFile(UtcDate(now));
  if (!opened.ok()) return opened.error();
  r->current_day_ = UtcDay(now);
  r->Cleanup();
  return r;
}

Status DailyRotator::OpenNewFile(const std::string& date) {
  std::string path = Join(log_dir_, fmt::format("{}-{}-{}{}", base_name_, date, pid_, kSuffix));
  int fd = -1;
  int err = 0;
  // Create it ourselves, so that it is ours to give exactly 0600; a file
  // that is there already keeps its mode.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The umask can take bits away from the mode given to open; fchmod sets it regardless of the
      // umask.
      if (::fchmod(fd, 0600) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
      }
      break;
    }
    err = errno;
    if (err != EEXIST) break;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) break;
    err = errno;
    // Gone between the two opens (archived by another process): create it.
    if (err != ENOENT) break;
  }
  if (fd < 0) {
    return zorv::Error::Wrap(fmt::format("failed to open log file {}", Quote(path)),
                       OsError("open", path, err));
  }
  // Set on success alone: after a failed open the members stay as the caller left them.
  current_file_ = fd;
  current_path_ = std::move(path);
  return Ok();
}

// Archiving comes first, so a file left behind for longer than the retention time is moved and
// deleted in the same run.
void DailyRotator::Cleanup() {
  SystemTime now = Now();
  ArchiveActiveLogs(UtcDate(now));
  PurgeOldArchives(now - kRetention);
}

void DailyRotator::ArchiveActiveLogs(const std::string& today) {
  const std::size_t skip = base_name_.size() + 1;
  // A rename changes just the name: a process that still has the file open goes on writing to it.
  for (const std::string& name : ListLogs(log_dir_, base_name_)) {
    std::string_view rest = std::string_view(name).substr(skip);
    if (rest.size() < kDateLen || rest.substr(0, kDateLen) == today) continue;
    // Another process may have moved it first.
    (void)std::rename(Join(log_dir_, name).c_str(), Join(archive_dir_, name).c_str());
  }
}

// A file counts from midnight of its day. With a cutoff on the 5th at 10:00, a file of the 5th is
// deleted and one of the 6th stays.
void DailyRotator::PurgeOldArchives(SystemTime cutoff) {
  const std::size_t skip = base_name_.size() + 1;
  for (const std::string& name : ListLogs(archive_dir_, base_name_)) {
    std::string_view rest = std::string_view(name).substr(skip);
    if (rest.size() < kDateLen) continue;
    std::optional<SystemTime> day = ParseUtcDate(rest.substr(0, kDateLen));
    // A name whose date does not read is never ours to delete.
    if (!day || *day >= cutoff) continue;
    (void)std::remove(Join(archive_dir_, name).c_str());
  }
}

Status DailyRotator::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const SystemTime now = Now();
  const std::int64_t day = UtcDay(now);
  if (day != current_day_ || current_file_ < 0) {
    if (current_file_ >= 0) ::close(current_file_);
    // Cleared before the open, so a failure leaves no closed descriptor that a later call could
    // write to or close again.
    current_file_ = -1;
    Status opened = OpenNewFile(UtcDate(now));
    if (!opened.ok()) return opened;
    current_day_ = day;
    Cleanup();
  }
  return WriteAll(bytes);
}

// Expects mu_ to be held and a file to be open. One write may take part of the bytes: if 60 of 100
// go out, the loop goes on with the other 40.
Status DailyRotator::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(current_file_, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call has written nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return OsError("write", current_path_, errno);
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return zorv::Error(fmt::format("write {}: short write", current_path_));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status DailyRotator::Close() {
  std::lock_guard lock(mu_);
  if (current_file_ < 0) return Ok();
  int rc = ::close(current_file_);
  // Cleared even when close fails, because the number may already belong to another file. A second
  // Close then returns Ok.
  current_file_ = -1;
  if (rc != 0) return OsError("close", current_path_, errno);
  return Ok();
}

}  // namespace zorv::log
