/*
 * Runs Logger in a throwaway home directory, with a hand-driven clock, an in-memory system log
 * sink and a captured console, and checks what it leaves in each. A test first arranges the time,
 * environment and existing files, then calls make(), because archiving old files, pruning and the
 * banner all happen as the logger starts. It logs, calls flush() to let the logger's queue drain,
 * and only then reads files, sink or console. Rotation is provoked by moving the clock and logging
 * one more line. The last test leaves the fixture aside and looks at the process-wide instances.
 */
#include "ferrule/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::ferrule {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::syslog::LogType;
using platform::syslog::MemorySink;

// Central European time without the zone database: midnight there is not
// midnight in UTC.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Builds an instant from local wall time. mktime reads the zone set by SetUp, so this gives the
// intended instant only after tzset has run. 2025-03-04 09:15:02 in the test zone is 08:15:02 UTC,
// that is 1741076102 s of Unix time.
SystemTime localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out from the zone rules whether daylight saving applies; 0
  // would force winter time on summer dates too.
  tm.tm_isdst = -1;
  return SystemTime(std::chrono::seconds(mktime(&tm)));
}

// A file that cannot be opened reads as an empty string, just like an empty file. A check that
// some text is absent therefore also passes when the file is missing, so pair it with a check for
// text that must be there.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sets access and modification time to the same whole second. ASSERT_EQ needs a function returning
// void, and a failure leaves only this helper, not the calling test. Call it after the file is
// written and closed, since a later write would move the time again.
void setMtime(const fs::path& p, SystemTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Directory order is unspecified, so the names are sorted before tests compare whole lists. A
// directory that cannot be opened gives an empty list through the error code, so an empty result
// does not prove that the directory exists.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  // The zone has to be in force before localTime is called, and the sink has to be installed
  // before a test makes its logger. ZORV_LOG_LEVEL is cleared so that a value from the caller's
  // shell, or from an earlier test in the same process, does not change the level.
  void SetUp() override {
    setenv("TZ", kZone, 1);
    tzset();
    clock_.SetWall(localTime(2025, 3, 4, 9, 15, 2));
    unsetenv("ZORV_LOG_LEVEL");
    // mkdtemp replaces the X characters in place, so home_ is taken from the string only after the
    // call.
    std::string tmpl = (fs::temp_directory_path() / "zorv_logger_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    logs_ = home_ / ".scrivane" / "logs" / "ctk";
    archived_ = logs_ / "archived";
    sink_ = std::make_shared<MemorySink>();
    platform::syslog::setSinkForTesting(sink_);
  }
  // The sink is taken out first, so nothing logged after this test lands in it. Removal reports
  // through an error code, which is ignored: a failed cleanup does not fail the test.
  void TearDown() override {
    platform::syslog::setSinkForTesting(nullptr);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The clock pointer and the console callback both reach into the fixture, so a logger must not
  // outlive the test body. The environment and the existing files must be ready before this call,
  // as a new logger acts on them.
  std::shared_ptr<Logger> make(Logger::Category category = Logger::Category::production) {
    Logger::Options options;
    options.clock = &clock_;
    options.homeDirectory = home_.string();
    options.console = [this](std::string_view line) {
      // Console messages may come from the logger's queue while the test thread reads them, hence
      // the lock here and in console(), which hands out a copy.
      std::lock_guard l(mu_);
      console_.emplace_back(line);
    };
    return Logger::makeForTesting(category, std::move(options));
  }
  std::vector<std::string> console() {
    std::lock_guard l(mu_);
    return console_;
  }
  // The file of the production category. The test category writes to SealwrightTestLogs.log
  // instead, so tests of that variant build their own path.
  fs::path current() const { return logs_ / "BrightsealVurorizSignerAgentLogs.log"; }

  // The exact time stamps expected below rely on this clock standing still between SetWall and
  // Advance.
  ManualClock clock_;
  fs::path home_, logs_, archived_;
  std::shared_ptr<MemorySink> sink_;
  std::mutex mu_;
  std::vector<std::string> console_;
};

// Compares the whole file, so any change to the banner's wording, order or blank first line fails
// here. The other tests look only at the parts of the banner they need.
TEST_F(LoggerTest, BannerAndLineFormat) {
  auto logger = make();
  logger->info("SigningHTTPClient initialized", Logger::Module::tokenSession);
  logger->flush();

  const std::string rule(80, '=');
  const std::string want = "\n" + rule + "\n" +
                           "Velkor Sealwright - PRODUCTION Log Session Started\n" + rule + "\n" +
                           "Timestamp : 2025-03-04 09:15:02\n"
                           "Category  : Production\n"
                           "Log File  : " + current().string() + "\n" +
                           "Archived  : " + archived_.string() + "/\n" +
                           "Min Level : INFO\n"
                           "Rotation  : Daily at midnight\n"
                           "Retention : 30 days\n" + rule + "\n" +
                           "[2025-03-04 09:15:02] [INFO ] [TokenSession  ] SigningHTTPClient initialized\n";
  // In the file the level is padded to 5 characters and the module to 14, so messages line up:
  // "TokenSession" is 12 long and gets two blanks. The system log message further down carries the
  // module unpadded and has neither time nor level.
  EXPECT_EQ(readFile(current()), want);

  // The system log gets the short form only; the banner never.
  auto entries = sink_->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].subsystem, "com.velkor.zorv.sealwright");
  EXPECT_EQ(entries[0].category, "main");
  EXPECT_EQ(entries[0].type, LogType::info);
  EXPECT_EQ(entries[0].message, "[TokenSession] SigningHTTPClient initialized");
}

TEST_F(LoggerTest, TheLogIsTheUsersAlone) {
  // Under the common umask the directories would come out 0755, the file 0644.
  mode_t old = ::umask(022);
  auto logger = make();
  logger->info("private", Logger::Module::general);
  // The umask belongs to the whole process and counts at the moment a file is created. The queue
  // is therefore drained before the old mask comes back.
  logger->flush();
  ::umask(old);
  // lstat looks at the entry itself, so a symbolic link in place of a directory or of the log
  // would fail the check. The mask 07777 keeps the set-id and sticky bits, so 0700 means exactly
  // that, with no extra bits.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const fs::path& dir : {home_ / ".scrivane", home_ / ".scrivane" / "logs", logs_, archived_}) {
    EXPECT_EQ(mode(dir), 0700u) << dir;
  }
  EXPECT_EQ(mode(current()), 0600u);
}

// Debug level is needed for all six calls to get through; at the default, info, the first would be
// dropped. An exception passed along is appended as " | Error: " plus its what() text, in the file
// and in the system log alike.
TEST_F(LoggerTest, LevelsModulesAndSystemLogTypes) {
  setenv("ZORV_LOG_LEVEL", "debug", 1);
  auto logger = make();
  logger->debug("d", Logger::Module::ferrule);
  logger->info("i", Logger::Module::zorvagent);
  logger->warning("w", Logger::Module::backgroundAgent);
  logger->error("e", Logger::Module::ctkExtension);
  logger->critical("c", Logger::Module::syncService);
  logger->error("failed", Logger::Module::general, std::runtime_error("it broke"));
  logger->flush();
  std::string text = readFile(current());
  for (const char* line : {"[2025-03-04 09:15:02] [DEBUG] [Ferrule       ] d\n",
                           "[2025-03-04 09:15:02] [INFO ] [Zorvagent     ] i\n",
                           "[2025-03-04 09:15:02] [WARN ] [BackgroundAgt ] w\n",
                           "[2025-03-04 09:15:02] [ERROR] [CTKExtension  ] e\n",
                           "[2025-03-04 09:15:02] [CRIT ] [SyncService   ] c\n",
                           "[2025-03-04 09:15:02] [ERROR] [General       ] failed | Error: it broke\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  auto entries = sink_->entries();
  ASSERT_EQ(entries.size(), 6u);
  // In the order of the calls above. Warning has no type of its own and goes out as defaultType,
  // and critical becomes fault.
  const LogType types[] = {LogType::debug, LogType::info, LogType::defaultType,
                           LogType::error, LogType::fault, LogType::error};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(entries[i].type, types[i]) << i;
  EXPECT_EQ(entries[2].message, "[BackgroundAgt] w");
  EXPECT_EQ(entries[5].message, "[General] failed | Error: it broke");
}

// Names match without regard to case, and "warn" and "crit" are short forms. An unknown word, a
// leading blank or an unset variable gives info. Each case makes a new logger because the variable
// is read when one is created.
TEST_F(LoggerTest, LevelFromTheEnvironment) {
  const std::pair<const char*, Logger::Level> cases[] = {
      {"DEBUG", Logger::Level::debug},     {"info", Logger::Level::info},        {"warn", Logger::Level::warning},
      {"Warning", Logger::Level::warning}, {"ERROR", Logger::Level::error},      {"crit", Logger::Level::critical},
      {"CRITICAL", Logger::Level::critical}, {"verbose", Logger::Level::info},   {" debug", Logger::Level::info},
  };
  for (const auto& [value, want] : cases) {
    setenv("ZORV_LOG_LEVEL", value, 1);
    EXPECT_EQ(make()->minimumLevel(), want) << value;
  }
  unsetenv("ZORV_LOG_LEVEL");
  EXPECT_EQ(make()->minimumLevel(), Logger::Level::info);
}

TEST_F(LoggerTest, WarningLevelFiltersFileAndSystemLog) {
  setenv("ZORV_LOG_LEVEL", "warning", 1);
  auto logger = make();
  logger->info("not written", Logger::Module::general);
  logger->debug("not written either", Logger::Module::general);
  logger->warning("written", Logger::Module::general);
  logger->flush();
  std::string text = readFile(current());
  // The banner is written even though the level is above info, and it shows the level in force.
  EXPECT_NE(text.find("Min Level : WARN\n"), std::string::npos);
  // One search covers both dropped lines, as "not written either" contains "not written".
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_NE(text.find("[WARN ] [General       ] written\n"), std::string::npos);
  ASSERT_EQ(sink_->entries().size(), 1u);

  // A changed level applies to later calls.
  logger->setMinimumLevel(Logger::Level::debug);
  logger->debug("now written", Logger::Module::general);
  logger->flush();
  EXPECT_NE(readFile(current()).find("now written"), std::string::npos);
}

// Three blocks: three lines at the start, six on completion and three on failure. The failure
// block's separators are logged as errors too, so the block stays whole when the minimum level is
// error.
TEST_F(LoggerTest, SyncBlocks) {
  auto logger = make();
  logger->logSyncStart(Logger::Module::syncService);
  logger->logSyncComplete(12, 0, 1.5, Logger::Module::syncService);
  logger->logSyncError(std::runtime_error("no network"), Logger::Module::syncService);
  logger->flush();
  std::string sep;
  // U+2500 takes three bytes in UTF-8, so the separator is 60 characters but 180 bytes long.
  for (int i = 0; i < 60; ++i) sep += "\u2500";
  const std::string p = "[2025-03-04 09:15:02] ";
  std::string text = readFile(current());
  std::string want = p + "[INFO ] [SyncService   ] " + sep + "\n" + p + "[INFO ] [SyncService   ] SYNC OPERATION STARTED\n" +
                     p + "[INFO ] [SyncService   ] " + sep + "\n" + p + "[INFO ] [SyncService   ] " + sep + "\n" + p +
                     "[INFO ] [SyncService   ] SYNC OPERATION COMPLETED\n" + p +
                     "[INFO ] [SyncService   ]   Certificates fetched  : 12\n" + p +
                     "[INFO ] [SyncService   ]   Certificates deleted  : 0\n" + p +
                     "[INFO ] [SyncService   ]   Duration              : 1.50 seconds\n" + p +
                     "[INFO ] [SyncService   ] " + sep + "\n" + p + "[ERROR] [SyncService   ] " + sep + "\n" + p +
                     "[ERROR] [SyncService   ] SYNC OPERATION FAILED | Error: no network\n" + p +
                     "[ERROR] [SyncService   ] " + sep + "\n";
  // The banner comes first, so only the tail is compared. Without this check a short file would
  // make the unsigned subtraction below wrap around and substr throw.
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size()), want);
}

TEST_F(LoggerTest, LogSyncReturnsWithTheLineWritten) {
  auto logger = make();
  logger->logSync(Logger::Level::info, "last words", Logger::Module::zorvagent);
  // There is no flush() before this read: logSync itself has to wait until the line is in the
  // file, which is what sets it apart from info() and the rest.
  EXPECT_NE(readFile(current()).find("[INFO ] [Zorvagent     ] last words\n"), std::string::npos);
}

TEST_F(LoggerTest, RotatesANonEmptyFileAtLocalMidnight) {
  clock_.SetWall(localTime(2025, 3, 4, 23, 59, 50));
  auto logger = make();
  logger->info("before midnight", Logger::Module::general);
  // Needed before the clock moves: the rotation check runs when the queue writes the line, and a
  // line still waiting would be checked against the new day.
  logger->flush();
  // 23:59:50 plus 15 s is 00:00:05 on 5 March, local time. In UTC the day has not changed yet, so
  // rotating by UTC days would fail here.
  clock_.Advance(15s);
  logger->info("after midnight", Logger::Module::general);
  logger->flush();

  // The archive is named after the day its lines belong to, 4 March, not the day on which it was
  // moved.
  EXPECT_EQ(names(archived_), std::vector<std::string>{"BrightsealVurorizSignerAgentLogs-20250304.log"});
  std::string old = readFile(archived_ / "BrightsealVurorizSignerAgentLogs-20250304.log");
  EXPECT_NE(old.find("Log Session Started"), std::string::npos);
  EXPECT_NE(old.find("] before midnight\n"), std::string::npos);
  // The new file holds just this one line: the banner opens a session, not a file, and is not
  // repeated after a rotation.
  EXPECT_EQ(readFile(current()), "[2025-03-05 00:00:05] [INFO ] [General       ] after midnight\n");

  // Later lines of the same day stay in the new file.
  clock_.Advance(12h);
  logger->info("noon", Logger::Module::general);
  logger->flush();
  EXPECT_EQ(names(archived_).size(), 1u);
}

TEST_F(LoggerTest, AnEmptyFileIsNotArchived) {
  clock_.SetWall(localTime(2025, 3, 4, 23, 0, 0));
  auto logger = make();
  logger->flush();
  // Cuts away the banner, so the file exists with size 0 when the day changes. The exact
  // comparison at the end also shows that the next line lands at the start of the shortened file,
  // not at the old offset.
  ASSERT_EQ(truncate(current().c_str(), 0), 0);
  clock_.Advance(2h);
  logger->info("next day", Logger::Module::general);
  logger->flush();
  EXPECT_TRUE(names(archived_).empty());
  EXPECT_EQ(readFile(current()), "[2025-03-05 01:00:00] [INFO ] [General       ] next day\n");
}

TEST_F(LoggerTest, AFileFromAnEarlierDayIsArchivedBeforeTheBanner) {
  fs::create_directories(logs_);
  std::ofstream(current()) << "old session\n";
  // Nothing but its modification time tells which day a file found at start belongs to, so this
  // date, 2 March, becomes the date in the archive name.
  setMtime(current(), localTime(2025, 3, 2, 18, 0, 0));
  auto logger = make();
  logger->flush();
  EXPECT_EQ(readFile(archived_ / "BrightsealVurorizSignerAgentLogs-20250302.log"), "old session\n");
  // rfind with position 0 matches only at the very start, so the old session's text is gone from
  // the file and the banner opens it.
  EXPECT_EQ(readFile(current()).rfind("\n" + std::string(80, '='), 0), 0u);
}

// The plain name and the one with -1 are taken, so the rotated file gets -2. Neither existing
// archive is overwritten or appended to.
TEST_F(LoggerTest, ArchiveNameCollisionsTakeCounters) {
  fs::create_directories(archived_);
  std::ofstream(archived_ / "BrightsealVurorizSignerAgentLogs-20250304.log") << "first\n";
  std::ofstream(archived_ / "BrightsealVurorizSignerAgentLogs-20250304-1.log") << "second\n";
  auto logger = make();
  logger->info("third", Logger::Module::general);
  // Rotation is checked when a line is written, on the logger's queue.
  logger->flush();
  clock_.Advance(24h);
  logger->info("fourth", Logger::Module::general);
  logger->flush();
  EXPECT_EQ(readFile(archived_ / "BrightsealVurorizSignerAgentLogs-20250304.log"), "first\n");
  EXPECT_NE(readFile(archived_ / "BrightsealVurorizSignerAgentLogs-20250304-2.log").find("] third\n"),
            std::string::npos);
}

// Dated files beside the current log move into the archive at start. Where the archive already has
// that name, as for 20250302, the leftover stays put and the archived copy keeps its content; no
// counter is added, unlike in a rotation. Files with other names are left alone.
TEST_F(LoggerTest, LeftoverRotatedFilesMoveIntoTheArchive) {
  fs::create_directories(archived_);
  std::ofstream(logs_ / "BrightsealVurorizSignerAgentLogs-20250301.log") << "left over\n";
  std::ofstream(logs_ / "BrightsealVurorizSignerAgentLogs-20250302.log") << "also in the archive\n";
  std::ofstream(archived_ / "BrightsealVurorizSignerAgentLogs-20250302.log") << "archived\n";
  std::ofstream(logs_ / "other.log") << "not ours\n";
  auto logger = make();
  logger->flush();
  EXPECT_EQ(readFile(archived_ / "BrightsealVurorizSignerAgentLogs-20250301.log"), "left over\n");
  EXPECT_EQ(readFile(archived_ / "BrightsealVurorizSignerAgentLogs-20250302.log"), "archived\n");
  EXPECT_TRUE(fs::exists(logs_ / "BrightsealVurorizSignerAgentLogs-20250302.log"));
  EXPECT_TRUE(fs::exists(logs_ / "other.log"));
  auto lines = console();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "📦 [Logger] Archived existing rotated log: BrightsealVurorizSignerAgentLogs-20250301.log"),
            lines.end());
}

// The clock says 4 March, so 31 days back is 1 February, past the 30-day limit, and 29 days back
// is 3 February, within it. The last two entries are 60 days old and survive because of their
// names: one belongs to the test category and the other is no .log file.
TEST_F(LoggerTest, ArchivesOlderThanThirtyDaysArePrunedAtStart) {
  fs::create_directories(archived_);
  const SystemTime now = clock_.WallNow();
  const std::pair<const char*, SystemTime> files[] = {
      {"BrightsealVurorizSignerAgentLogs-20250201.log", now - 31 * 24h},
      {"BrightsealVurorizSignerAgentLogs-20250203.log", now - 29 * 24h},
      {"SealwrightTestLogs-20250101-0000-1.log", now - 60 * 24h},  // the other variant's
      {"BrightsealVurorizSignerAgentLogs-notes.txt", now - 60 * 24h},
  };
  for (const auto& [name, mtime] : files) {
    std::ofstream(archived_ / name) << "x\n";
    setMtime(archived_ / name, mtime);
  }
  auto logger = make();
  logger->flush();
  EXPECT_EQ(names(archived_), (std::vector<std::string>{"BrightsealVurorizSignerAgentLogs-20250203.log",
                                                        "BrightsealVurorizSignerAgentLogs-notes.txt",
                                                        "SealwrightTestLogs-20250101-0000-1.log"}));
  auto lines = console();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "🗑️ [Logger] Cleaned up old archived log: BrightsealVurorizSignerAgentLogs-20250201.log"),
            lines.end());

  // Never during rotation: a day later the 29-day archive is still there.
  clock_.Advance(48h);
  // The kept archive is 31 days old by now, over the limit, and this line crosses into a new day
  // and so rotates. The rotation adds an archive of its own, which is why only the one file is
  // checked.
  logger->info("two days on", Logger::Module::general);
  logger->flush();
  EXPECT_TRUE(fs::exists(archived_ / "BrightsealVurorizSignerAgentLogs-20250203.log"));
}

TEST_F(LoggerTest, TestVariantRotatesEverySevenMinutes) {
  // 2025-03-04 09:15:02 local is 08:15:02 UTC; periods are multiples of
  // 420 s of Unix time.
  auto logger = make(Logger::Category::test);
  const fs::path file = logs_ / "SealwrightTestLogs.log";
  logger->info("first", Logger::Module::general);
  logger->flush();
  const auto unix = std::chrono::floor<std::chrono::seconds>(clock_.WallNow()).time_since_epoch().count();
  // 1741076102 % 420 is 122, so the period began 122 s earlier, at 09:13:00 local time. The
  // archive is thus named SealwrightTestLogs-20250304-0913-1.log.
  const SystemTime periodStart{std::chrono::seconds(unix - unix % 420)};
  // A step of exactly one period crosses exactly one boundary, wherever in the period the clock
  // started.
  clock_.Advance(420s);
  logger->info("second", Logger::Module::general);
  logger->flush();

  std::time_t t = std::chrono::system_clock::to_time_t(periodStart);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &tm);
  // In this variant the counter is there from the first archive on; the daily archives get one
  // only when the name is taken.
  const std::string archivedName = std::string("SealwrightTestLogs-") + stamp + "-1.log";
  EXPECT_EQ(names(archived_), std::vector<std::string>{archivedName});
  std::string old = readFile(archived_ / archivedName);
  EXPECT_NE(old.find("Velkor Sealwright - TEST/DEVELOPMENT Log Session Started"), std::string::npos);
  EXPECT_NE(old.find("Rotation  : Every 7 minutes\n"), std::string::npos);
  EXPECT_NE(readFile(file).find("] second\n"), std::string::npos);
  EXPECT_EQ(sink_->entries().at(0).subsystem, "com.velkor.zorv.sealwright.test");
}

TEST_F(LoggerTest, AFailedMoveKeepsTheFileAndItsLines) {
  // archived/ is a plain file: it cannot be created, and nothing moves into it.
  fs::create_directories(logs_);
  // A plain file in the way stops the directory from being made even for root, which taking away
  // permissions would not.
  std::ofstream(logs_ / "archived") << "in the way\n";
  auto logger = make();
  logger->info("kept", Logger::Module::general);
  logger->flush();
  clock_.Advance(24h);
  logger->info("appended", Logger::Module::general);
  logger->flush();

  std::string text = readFile(current());
  EXPECT_NE(text.find("Log Session Started"), std::string::npos);
  EXPECT_NE(text.find("] kept\n"), std::string::npos);
  EXPECT_NE(text.find("] appended\n"), std::string::npos);
  auto lines = console();
  // The text after each prefix comes from the system and may vary, so only the start of a console
  // line is compared. The three warnings come from making the archive, rotating into it and
  // pruning it; none of them stops the logging.
  auto starts = [&](const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(starts("⚠️ [Logger] Failed to create archived log directory: "));
  EXPECT_TRUE(starts("⚠️ [Logger] Failed to rotate log file: "));
  EXPECT_TRUE(starts("⚠️ [Logger] Failed to clean up archived log files: "));
}

TEST_F(LoggerTest, WithoutALogDirectoryLinesStillReachTheSystemLog) {
  // The home is a file: no directory can be made under it.
  fs::remove_all(home_);
  // The file takes the home's own path, so making .scrivane below it fails whoever runs the test.
  std::ofstream(home_) << "not a directory\n";
  auto logger = make();
  logger->info("still logged", Logger::Module::general);
  logger->flush();
  ASSERT_EQ(sink_->entries().size(), 1u);
  auto lines = console();
  ASSERT_FALSE(lines.empty());
  // The directory failure must be the first thing reported; later messages may follow from it.
  EXPECT_EQ(lines[0].rfind("⚠️ [Logger] Failed to create log directory: ", 0), 0u);
  fs::remove(home_);
}

// Repeated calls give the same object, and the two categories have one each. Comparing addresses
// shows this without writing a line.
TEST(LoggerShared, OneInstanceEach) {
  EXPECT_EQ(Logger::shared().get(), Logger::shared().get());
  EXPECT_NE(Logger::shared().get(), Logger::test().get());
  EXPECT_EQ(Logger::shared()->category(), Logger::Category::production);
  EXPECT_EQ(Logger::test()->category(), Logger::Category::test);
}

}  // namespace
}  // namespace zorv::ferrule
