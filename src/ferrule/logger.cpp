/*
 * Formats each log line on the caller's thread, passes it to the system log there, and leaves the
 * file to a serial queue. The constructor prepares directories, file and archives on its own
 * thread before it queues the first block. From then on the descriptor, the period start and the
 * rotation counter are touched by queue blocks, so they carry no lock. A queued write first checks
 * whether a new period has begun, and if so moves the file into the archive directory and opens a
 * new one. Trouble with setup, rotation or cleanup goes to the console.
 */
#include "ferrule/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/file.h"
#include "common/text.h"
#include "ferrule/constants.h"

namespace zorv::ferrule {
namespace fs = std::filesystem;
using std::chrono::seconds;
using platform::syslog::LogType;

namespace {

// The banner states this period in words as "Every 7 minutes", so the two must change together.
constexpr std::int64_t kTestPeriodSeconds = 420;
constexpr int kRetentionDays = 30;

std::time_t toTimeT(SystemTime t) {
  // floor, not a plain cast, so that a moment before 1970 falls into the second it belongs to:
  // -0.5 s gives -1, where truncation would give 0.
  return static_cast<std::time_t>(std::chrono::floor<seconds>(t).time_since_epoch().count());
}

SystemTime fromTimeT(std::time_t t) { return SystemTime(seconds(t)); }

// Local time; the formats use only digits, so no locale takes part.
std::string formatLocal(SystemTime t, const char* format) {
  std::time_t tt = toTimeT(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, which yields an empty string. The longest
  // format used here gives 19 characters, well inside the 64.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string timestamp(SystemTime t) { return formatLocal(t, "%Y-%m-%d %H:%M:%S"); }

// Warnings go out as defaultType and critical lines as fault. The return after the switch serves a
// value outside the enum.
LogType systemLogType(Logger::Level level) {
  switch (level) {
    case Logger::Level::debug:
      return LogType::debug;
    case Logger::Level::info:
      return LogType::info;
    case Logger::Level::warning:
      return LogType::defaultType;
    case Logger::Level::error:
      return LogType::error;
    case Logger::Level::critical:
      return LogType::fault;
  }
  return LogType::defaultType;
}

// Upper-cases as a full Unicode mapping would for the words compared below:
// ASCII letters, and the dotless i, which becomes I.
std::string upperForLevel(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The two bytes are the UTF-8 form of the dotless i, so "crıt" becomes "CRIT". The casts
    // matter where char is signed, since 0xC4 would then never compare equal. A lone 0xC4 at the
    // end is handled like an ordinary character.
    if (static_cast<unsigned char>(c) == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB1) {
      out += 'I';
      ++i;
    } else {
      out += UpperAscii(c);
    }
  }
  return out;
}

// An unset variable and an unknown word both give info, so a typing error in the environment
// cannot silence the log.
Logger::Level levelFromEnvironment() {
  const char* value = std::getenv("ZORV_LOG_LEVEL");
  if (value == nullptr) return Logger::Level::info;
  std::string v = upperForLevel(value);
  if (v == "DEBUG") return Logger::Level::debug;
  if (v == "INFO") return Logger::Level::info;
  if (v == "WARN" || v == "WARNING") return Logger::Level::warning;
  if (v == "ERROR") return Logger::Level::error;
  if (v == "CRIT" || v == "CRITICAL") return Logger::Level::critical;
  return Logger::Level::info;
}

// Looks at the path itself and does not follow a symbolic link. Any failure, not just a missing
// file, comes back as nullopt.
std::optional<struct stat> lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// A file may carry any date; one the clock cannot hold counts as its limit.
SystemTime modificationTime(const struct stat& st) {
  // One second below the clock's limit, so that adding the nanoseconds, which are less than a
  // second, cannot overflow.
  constexpr auto kLimit = std::chrono::duration_cast<seconds>(SystemTime::duration::max()).count() - 1;
  if (st.st_mtim.tv_sec > kLimit) return SystemTime::max();
  if (st.st_mtim.tv_sec < -kLimit) return SystemTime::min();
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// write may take only part of the data, so the loop goes on with the rest: after 10 of 25 bytes,
// the next call offers the remaining 15. An interrupted call is repeated, and any other error
// gives up with the rest unwritten.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Takes off the padding that label() adds for the file's columns; the system log and the banner
// show the bare word.
std::string rtrim(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string_view Logger::label(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO ";
    case Level::warning:
      return "WARN ";
    case Level::error:
      return "ERROR";
    case Level::critical:
      return "CRIT ";
  }
  return "INFO ";
}

std::string_view Logger::label(Module module) {
  switch (module) {
    case Module::ferrule:
      return "Ferrule       ";
    case Module::zorvagent:
      return "Zorvagent     ";
    case Module::backgroundAgent:
      return "BackgroundAgt ";
    case Module::ctkExtension:
      return "CTKExtension  ";
    case Module::syncService:
      return "SyncService   ";
    case Module::tokenSession:
      return "TokenSession  ";
    case Module::general:
      return "General       ";
  }
  return "General       ";
}

std::string_view Logger::rawValue(Category category) {
  return category == Category::production ? "Production" : "Test";
}

const std::shared_ptr<Logger>& Logger::shared() {
  // Kept for the life of the process, never destroyed.
  static auto* instance = new std::shared_ptr<Logger>(new Logger(Category::production, Options{}));
  return *instance;
}

// A separate instance with its own file name, period and queue. It shares the log and archive
// directories with the production logger, so the file sweeps go by baseName().
const std::shared_ptr<Logger>& Logger::test() {
  static auto* instance = new std::shared_ptr<Logger>(new Logger(Category::test, Options{}));
  return *instance;
}

std::shared_ptr<Logger> Logger::makeForTesting(Category category, Options options) {
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<Logger>(new Logger(category, std::move(options)));
}

// Must stay baseName() plus ".log". archiveLeftovers picks files by the base name and tells the
// current file apart by this full name.
std::string Logger::fileName() const {
  return category_ == Category::production ? "BrightsealVurorizSignerAgentLogs.log" : "SealwrightTestLogs.log";
}

std::string Logger::baseName() const {
  return category_ == Category::production ? "BrightsealVurorizSignerAgentLogs" : "SealwrightTestLogs";
}

Logger::Logger(Category category, Options options)
    : category_(category),
      clock_(options.clock != nullptr ? *options.clock : ProcessClock()),
      console_(std::move(options.console)) {
  // 1. Paths.
  std::string home = options.homeDirectory ? *options.homeDirectory : Constants::homeDirectory();
  logDirectory_ = home + "/" + std::string(Constants::FilePaths::scrivaneDir) + "/" +
                  std::string(Constants::FilePaths::logSubdir);
  logFilePath_ = logDirectory_ + "/" + fileName();

  // 2. The period of the current file: an old file left from an earlier
  // period is rotated at the first check.
  SystemTime now = clock_.WallNow();
  // The earlier of the two periods wins. A file last written yesterday gives yesterday's start, so
  // setUp rotates it; a file dated in the future leaves the present period in place.
  currentRotationPeriodStart_ = periodStart(now);
  if (auto st = lstatOf(logFilePath_)) {
    currentRotationPeriodStart_ = std::min(currentRotationPeriodStart_, periodStart(modificationTime(*st)));
  }

  // 3. Level.
  minimumLevel_.store(levelFromEnvironment());

  // 4. Queue and system log.
  const std::string lower = ToLowerAscii(rawValue(category));
  writeQueue_ = std::make_unique<platform::dispatch::SerialQueue>("com.velkor.zorv.logger." + lower);
  osLog_.emplace(category == Category::production ? "com.velkor.zorv.sealwright" : "com.velkor.zorv.sealwright.test",
                 "main");

  // 5.-7.
  setUp();
  removeOldArchives();
  // Goes straight to the queue, so the banner appears whatever the minimum level is and does not
  // reach the system log.
  queueWrite(banner(), false);
}

Logger::~Logger() {
  // Blocks queued earlier hold a bare this pointer. sync lets them all finish before the file is
  // closed and the members go away.
  writeQueue_->sync([this] { closeFile(); });
  writeQueue_.reset();
}

// For notices about the log itself. The text comes without a newline; the standard output path
// adds one, a console function gets it as is. It can run on the constructing thread or on the
// queue.
void Logger::print(const std::string& text) const {
  if (console_) {
    console_(text);
    return;
  }
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

SystemTime Logger::periodStart(SystemTime moment) const {
  std::time_t t = toTimeT(moment);
  if (category_ == Category::test) {
    std::int64_t s = static_cast<std::int64_t>(t);
    // Rounds down to a multiple of 420: 1000 % 420 is 160, so the period starts at 840. For times
    // before 1970 the remainder is negative and is lifted first: -100 becomes 320, and the start
    // is -420, not 0.
    std::int64_t r = s % kTestPeriodSeconds;
    if (r < 0) r += kTestPeriodSeconds;
    return fromTimeT(static_cast<std::time_t>(s - r));
  }
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // -1 lets mktime find out whether summer time holds at midnight, which can differ from the hour
  // of the given moment on the day of a change.
  tm.tm_isdst = -1;
  std::time_t midnight = std::mktime(&tm);
  // Without a usable midnight the moment itself, in whole seconds, serves as the start.
  if (midnight == static_cast<std::time_t>(-1)) return fromTimeT(t);
  return fromTimeT(midnight);
}

bool Logger::openFile() {
  // O_APPEND keeps the lines already there, which the reopening after a failed move relies on. The
  // mode 0600 takes effect only when the file is created. O_CLOEXEC keeps child processes that
  // exec from inheriting the descriptor.
  fd_ = ::open(logFilePath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

void Logger::closeFile() {
  // -1 means closed, so a second call does nothing.
  if (fd_ < 0) return;
  ::fsync(fd_);
  ::close(fd_);
  fd_ = -1;
}

void Logger::setUp() {
  // The log is the user's alone: directories 0700, files 0600.
  if (Status made = MakePrivateDirs(logDirectory_); !made.ok()) {
    print("⚠️ [Logger] Failed to create log directory: " + made.error().Message());
    // fd_ stays -1, and the queue then drops file lines. The system log still gets them.
    return;
  }
  if (Status made = MakePrivateDirs(archivedDirectory()); !made.ok()) {
    print("⚠️ [Logger] Failed to create archived log directory: " + made.error().Message());
  }

  archiveLeftovers();

  // The file is created first if it is missing, then rotated if its period is over.
  if (!lstatOf(logFilePath_)) {
    int fd = ::open(logFilePath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  rotateIfNeeded();
  // A rotation has already reopened the file, so that descriptor is closed before a new one is
  // opened; otherwise it would leak.
  closeFile();
  if (!openFile()) print(std::string("⚠️ [Logger] Failed to open log file: ") + std::strerror(errno));
}

void Logger::archiveLeftovers() {
  std::error_code ec;
  fs::directory_iterator it(logDirectory_, ec);
  if (ec) return;
  const std::string current = fileName();
  const std::string base = baseName();
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    // Takes names of this category's base that end in .log, except the current file.
    if (name == current || !name.starts_with(base) || !name.ends_with(".log")) continue;
    std::error_code sec;
    // symlink_status does not follow links, so a symbolic link stays where it is.
    if (!fs::is_regular_file(entry.symlink_status(sec)) || sec) continue;
    std::string destination = archivedDirectory() + "/" + name;
    // rename would replace an archive of the same name, so the leftover stays in place instead.
    if (lstatOf(destination)) continue;
    fs::rename(entry.path(), destination, sec);
    if (sec) {
      print("⚠️ [Logger] Failed to archive rotated log " + name + ": " + sec.message());
    } else {
      print("📦 [Logger] Archived existing rotated log: " + name);
    }
  }
}

void Logger::rotateIfNeeded() {
  const SystemTime newStart = periodStart(clock_.WallNow());
  // A clock set back gives an earlier start and also returns here, so lines keep going to the same
  // file until time passes the known period.
  if (newStart <= currentRotationPeriodStart_) return;

  auto st = lstatOf(logFilePath_);
  if (!st || st->st_size <= 0) {
    // An empty file is never archived.
    currentRotationPeriodStart_ = newStart;
    return;
  }
  closeFile();

  std::string stem;
  if (category_ == Category::test) {
    ++rotationSequence_;
    stem = baseName() + "-" + formatLocal(currentRotationPeriodStart_, "%Y%m%d-%H%M") + "-" +
           std::to_string(rotationSequence_);
  } else {
    // Named after the period the lines belong to, not the one that begins: a file from 5 March
    // 2024 rotated on the 6th ends in "-20240305.log".
    stem = baseName() + "-" + formatLocal(currentRotationPeriodStart_, "%Y%m%d");
  }
  std::string destination = archivedDirectory() + "/" + stem + ".log";
  // A taken name gets "-1", then "-2" and so on, because rename would overwrite the existing
  // archive.
  for (int k = 1; lstatOf(destination); ++k) {
    destination = archivedDirectory() + "/" + stem + "-" + std::to_string(k) + ".log";
  }

  std::error_code ec;
  fs::rename(logFilePath_, destination, ec);
  if (ec) print("⚠️ [Logger] Failed to rotate log file: " + ec.message());

  // After a failed move the file is still there with its lines: reopened,
  // never emptied, and archived at the next period change.
  bool opened = openFile();
  // Saved at once, before later calls can change errno.
  int openErrno = errno;
  currentRotationPeriodStart_ = newStart;
  if (category_ == Category::test) rotationSequence_ = 0;
  if (!opened) print(std::string("⚠️ [Logger] Failed to reopen log file after rotation: ") + std::strerror(openErrno));
}

void Logger::removeOldArchives() {
  const SystemTime now = clock_.WallNow();
  SystemTime cutoff = now;
  {
    std::time_t t = toTimeT(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // mktime accepts days out of range: 10 March minus 30 is day -20 of March, which it turns into
    // 8 February in a common year. Counting calendar days keeps the time of day across a clock
    // change.
    tm.tm_mday -= kRetentionDays;
    tm.tm_isdst = -1;
    std::time_t back = std::mktime(&tm);
    // now - fromTimeT(t) is the fraction of a second that time_t dropped.
    if (back != static_cast<std::time_t>(-1)) cutoff = fromTimeT(back) + (now - fromTimeT(t));
  }

  std::error_code ec;
  fs::directory_iterator it(archivedDirectory(), ec);
  if (ec) {
    print("⚠️ [Logger] Failed to clean up archived log files: " + ec.message());
    return;
  }
  const std::string base = baseName();
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(base) || !name.ends_with(".log")) continue;
    auto st = lstatOf(entry.path().string());
    if (!st) continue;
    // The age is that of the last write, since moving a file within a file system does not change
    // its modification time.
    if (modificationTime(*st) >= cutoff) continue;
    std::error_code rec;
    fs::remove(entry.path(), rec);
    if (rec) {
      print("⚠️ [Logger] Failed to clean up archived log files: " + rec.message());
      // The first failed removal ends the sweep. The next logger constructed tries again.
      return;
    }
    print("🗑️ [Logger] Cleaned up old archived log: " + name);
  }
}

std::string Logger::banner() const {
  const std::string rule(80, '=');
  const bool production = category_ == Category::production;
  std::string b = "\n";
  b += rule + "\n";
  b += std::string("Velkor Sealwright - ") + (production ? "PRODUCTION" : "TEST/DEVELOPMENT") +
       " Log Session Started\n";
  b += rule + "\n";
  b += "Timestamp : " + timestamp(clock_.WallNow()) + "\n";
  b += "Category  : " + std::string(rawValue(category_)) + "\n";
  b += "Log File  : " + logFilePath_ + "\n";
  b += "Archived  : " + archivedDirectory() + "/\n";
  b += "Min Level : " + rtrim(label(minimumLevel())) + "\n";
  b += std::string("Rotation  : ") + (production ? "Daily at midnight" : "Every 7 minutes") + "\n";
  b += "Retention : " + std::to_string(kRetentionDays) + " days\n";
  b += rule + "\n";
  return b;
}

void Logger::queueWrite(std::string text, bool wait) {
  auto task = [this, text = std::move(text), wait] {
    // Runs inside the block, before fd_ is read, because a rotation replaces the descriptor. The
    // period is judged at the time of writing, so a line stamped just before midnight may open the
    // next day's file.
    rotateIfNeeded();
    if (fd_ < 0) return;
    writeAll(fd_, text);
    if (wait) ::fsync(fd_);
  };
  if (wait) {
    writeQueue_->sync(task);
  } else {
    writeQueue_->async(std::move(task));
  }
}

void Logger::log(Level level, std::string_view message, Module module, bool wait) {
  // Filters for both the system log and the file. A logSync call below the minimum level therefore
  // returns at once, without waiting for anything.
  if (level < minimumLevel()) return;
  const SystemTime now = clock_.WallNow();
  std::string line = fmt::format("[{}] [{}] [{}] {}\n", timestamp(now), label(level), label(module), message);
  osLog_->log(systemLogType(level), "[" + rtrim(label(module)) + "] " + std::string(message));
  queueWrite(std::move(line), wait);
}

void Logger::debug(std::string_view message, Module module) { log(Level::debug, message, module, false); }
void Logger::info(std::string_view message, Module module) { log(Level::info, message, module, false); }
void Logger::warning(std::string_view message, Module module) { log(Level::warning, message, module, false); }
void Logger::critical(std::string_view message, Module module) { log(Level::critical, message, module, false); }

void Logger::error(std::string_view message, Module module, const std::exception* err) {
  if (err == nullptr) {
    log(Level::error, message, module, false);
    return;
  }
  // The description is copied into the line here, so the exception need not outlive the call.
  log(Level::error, std::string(message) + " | Error: " + err->what(), module, false);
}

void Logger::logSync(Level level, std::string_view message, Module module) { log(level, message, module, true); }

void Logger::flush() {
  // The queue runs its blocks in order, so this one starts after every line queued before it.
  writeQueue_->sync([this] {
    if (fd_ >= 0) ::fsync(fd_);
  });
}

namespace {
std::string separator() {
  std::string s;
  for (int i = 0; i < 60; ++i) s += "\u2500";
  return s;
}
}  // namespace

// Three separate lines, so lines from other threads may fall between them. The same holds for the
// completion and error blocks.
void Logger::logSyncStart(Module module) {
  info(separator(), module);
  info("SYNC OPERATION STARTED", module);
  info(separator(), module);
}

void Logger::logSyncComplete(std::int64_t certificateCount, std::int64_t deletedCount, double duration,
                             Module module) {
  info(separator(), module);
  info("SYNC OPERATION COMPLETED", module);
  info("  Certificates fetched  : " + std::to_string(certificateCount), module);
  info("  Certificates deleted  : " + std::to_string(deletedCount), module);
  info(fmt::format("  Duration              : {:.2f} seconds", duration), module);
  info(separator(), module);
}

void Logger::logSyncError(const std::exception& err, Module module) {
  error(separator(), module);
  error("SYNC OPERATION FAILED", module, err);
  error(separator(), module);
}

}  // namespace zorv::ferrule
