/*
 * Runs the daily log rotator against a real temporary directory, with a clock that the tests move
 * by hand. The usual path is to set the clock, create a rotator with NewDailyRotator, write
 * through it and then compare file names, contents and modes on disk. Current files lie in the log
 * directory under a name made of date and process id; files of earlier days move to its "archived"
 * subdirectory and are deleted there once old enough. Both steps happen at creation and again at
 * the first write after the date has changed, so the clock must be set before either.
 */
#include "log/daily_rotator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "log/test_util.h"

namespace zorv::log {
namespace {

namespace fs = std::filesystem;
using log_test::ReadFile;
using log_test::TestClock;
using log_test::Utc;
using log_test::WriteFile;
using namespace std::chrono_literals;
using std::chrono::December;
using std::chrono::November;

// For date 2026-12-17 and pid 9 this gives zorvkey-2026-12-17-9.log.
std::string Name(std::string_view date, long pid) { return fmt::format("zorvkey-{}-{}.log", date, pid); }

// Returns a sorted set, so comparisons do not depend on the order in which the directory is read.
// Subdirectories are listed too but not entered, which is why "archived" appears in the expected
// sets.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Keeps the permission bits and masks off the file type. A failed stat gives 0xFFFFFFFF, which no
// masked mode can equal, so a missing path fails the comparison.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

class DailyRotatorTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_ = log_test::MakeTempDir();
  // Built from root_, so it must stay declared after it. The directory itself is not created here;
  // tests that need it beforehand create it.
  fs::path dir_ = root_ / "logs";
  TestClock clock_{Utc(2026y / December / 17, 10h)};
  const long pid_ = ::getpid();
};

TEST_F(DailyRotatorTest, CreatesOwnerOnlyDirectoriesAndFileWhateverTheUmask) {
  // Mask 0 would let through any excess bits asked for, while 0777 strips even the owner's bits: a
  // plain mkdir with 0700 would then end up with mode 0. The same result under both means the
  // modes do not depend on the mask.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    const fs::path base = root_ / fmt::format("umask{:o}", mask);
    const fs::path dir = base / "logs" / "pkcs11";
    // The umask belongs to the whole process. It stays in force until after the first write, so
    // that it covers the directories and the file alike, and is then put back.
    mode_t old = ::umask(mask);
    auto r = NewDailyRotator(dir.string(), "zorvkey");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE((*r)->Write("first\n").ok());
    ::umask(old);

    for (const fs::path& d : {base, base / "logs", dir, dir / "archived"}) {
      EXPECT_EQ(Mode(d), 0700u) << d << " under umask " << mask;
    }
    const fs::path file = dir / Name("2026-12-17", pid_);
    EXPECT_EQ(Mode(file), 0600u) << "under umask " << mask;
    EXPECT_EQ(ReadFile(file), "first\n");
    EXPECT_EQ(Names(dir), (std::set<std::string>{"archived", Name("2026-12-17", pid_)}));
    EXPECT_TRUE((*r)->Close().ok());
    // A second Close must succeed as well.
    EXPECT_TRUE((*r)->Close().ok());
  }
}

TEST_F(DailyRotatorTest, LeavesTheModeOfAnExistingDirectoryAlone) {
  // The mode given by create_directories depends on the umask, so the chmod pins it to 0755.
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  auto r = NewDailyRotator(dir_.string(), "zorvkey");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Mode(dir_), 0755u);
  EXPECT_EQ(Mode(dir_ / "archived"), 0700u);
}

TEST_F(DailyRotatorTest, AppendsToTheDaysFileAcrossRotators) {
  {
    // The inner block destroys the first rotator, so the second one meets an existing file: same
    // day and same pid give the same name. Opening with truncation would leave just "two".
    auto r = NewDailyRotator(dir_.string(), "zorvkey");
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE((*r)->Write("one\n").ok());
  }
  auto r = NewDailyRotator(dir_.string(), "zorvkey");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Write("two\n").ok());
  EXPECT_EQ(ReadFile(dir_ / Name("2026-12-17", pid_)), "one\ntwo\n");
}

TEST_F(DailyRotatorTest, DateChangeArchivesEveryProcessesOldFilesAndPurges) {
  clock_.Set(Utc(2026y / December / 17, 23h + 59min + 50s));
  auto r = NewDailyRotator(dir_.string(), "zorvkey");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE((*r)->Write("before midnight\n").ok());

  // A second process logging the same day gets its own file.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child inherits the test clock, so its file carries the 17th and its own pid. It reports
  // through its exit code and leaves with _exit, which keeps TearDown and the test runner's
  // reporting from running in it.
  if (child == 0) {
    auto cr = NewDailyRotator(dir_.string(), "zorvkey");
    bool ok = cr.ok() && (*cr)->Write("from the child\n").ok();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"archived", Name("2026-12-17", pid_),
                                                Name("2026-12-17", child)}));

  const fs::path archive = dir_ / "archived";
  const std::set<std::string> active_kept = {
      Name("2026-12-18", 77777),  // another process, already on the new day
      "zorvkey-x.log",            // too short to carry a date
      "zorvkey-2026-12-01-5.txt", // not a log file name
      "other-2026-12-01-5.log",
  };
  const std::set<std::string> archived_kept = {
      Name("2026-12-04", 5),             // 14 days back
      "zorvkey-garbage-and-more.log",    // no readable date
      Name("2026-02-30", 5),             // no such day
      "zorvkey-1999.log",                // too short to carry a date
      "other-2000-01-01-5.log",
  };
  // The write at 00:00:05 on the 18th puts the cutoff at 00:00:05 on the 3rd. The file of the 3rd
  // counts from 00:00:00, five seconds too early, and goes; the file of the 4th stays.
  const std::set<std::string> archived_purged = {Name("2026-12-03", 5), Name("2026-12-02", 77777),
                                                 Name("2025-06-30", 5)};
  for (const auto& n : active_kept) WriteFile(dir_ / n, "x\n");
  for (const auto& n : archived_kept) WriteFile(archive / n, "x\n");
  for (const auto& n : archived_purged) WriteFile(archive / n, "x\n");

  clock_.Set(Utc(2026y / December / 18, 5s));
  ASSERT_TRUE((*r)->Write("after midnight\n").ok());

  std::set<std::string> want_active = active_kept;
  want_active.insert({"archived", Name("2026-12-18", pid_)});
  EXPECT_EQ(Names(dir_), want_active);
  std::set<std::string> want_archived = archived_kept;
  want_archived.insert({Name("2026-12-17", pid_), Name("2026-12-17", child)});
  EXPECT_EQ(Names(archive), want_archived);

  EXPECT_EQ(ReadFile(archive / Name("2026-12-17", pid_)), "before midnight\n");
  EXPECT_EQ(ReadFile(archive / Name("2026-12-17", child)), "from the child\n");
  EXPECT_EQ(ReadFile(dir_ / Name("2026-12-18", pid_)), "after midnight\n");
  EXPECT_EQ(Mode(dir_ / Name("2026-12-18", pid_)), 0600u);
}

TEST_F(DailyRotatorTest, CreationArchivesAndPurgesAgainstTheFifteenDayCutoff) {
  // At exactly 00:00 on the 18th the cutoff equals the start of the 3rd and that file is kept, so
  // a day must lie strictly before the cutoff to be purged. In the January rows the cutoff is noon
  // on 17 December, which purges the 17th and keeps the 18th.
  struct Case {
    SystemTime now;
    std::string archived_date;
    bool kept;
  };
  // The cutoff is now minus 15 days; an archived file's day counts from
  // its midnight UTC.
  const std::vector<Case> cases = {
      {Utc(2026y / December / 18), "2026-12-03", true},
      {Utc(2026y / December / 18, 1s), "2026-12-03", false},
      {Utc(2026y / December / 18, 23h + 59min), "2026-12-04", true},
      {Utc(2026y / December / 18, 23h + 59min), "2026-11-30", false},
      {Utc(2027y / std::chrono::January / 1, 12h), "2026-12-18", true},
      {Utc(2027y / std::chrono::January / 1, 12h), "2026-12-17", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A directory per case keeps the files of one row from affecting the next. As n is raised
    // here, the failure message counts cases from 1.
    const fs::path dir = root_ / std::to_string(n++);
    fs::create_directories(dir / "archived");
    WriteFile(dir / "archived" / Name(c.archived_date, 9), "x\n");
    clock_.Set(c.now);
    auto r = NewDailyRotator(dir.string(), "zorvkey");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(fs::exists(dir / "archived" / Name(c.archived_date, 9)), c.kept)
        << c.archived_date << " at case " << n;
  }
}

TEST_F(DailyRotatorTest, CreationMovesEarlierDaysToTheArchive) {
  fs::create_directories(dir_);
  WriteFile(dir_ / Name("2026-12-16", 9), "yesterday\n");
  WriteFile(dir_ / Name("2026-12-17", 9), "today\n");
  auto r = NewDailyRotator(dir_.string(), "zorvkey");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The rotator's own file is there although nothing has been written, so creation opens it. The
  // other process's file of the same day stays in place.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"archived", Name("2026-12-17", 9), Name("2026-12-17", pid_)}));
  EXPECT_EQ(ReadFile(dir_ / "archived" / Name("2026-12-16", 9)), "yesterday\n");
}

TEST_F(DailyRotatorTest, LineIsLostWhenTheNewDaysFileCannotBeOpenedAndTheNextWriteRetries) {
  auto r = NewDailyRotator(dir_.string(), "zorvkey");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*r)->Write("day one\n").ok());

  // The log directory is replaced by a regular file.
  const fs::path moved = root_ / "moved";
  fs::rename(dir_, moved);
  WriteFile(dir_, "not a directory");
  clock_.Set(Utc(2026y / December / 18, 1h));
  // The day has changed, so this write needs a new file, and its path now runs through a regular
  // file, which makes the open fail.
  Status s = (*r)->Write("lost\n");
  ASSERT_FALSE(s.ok());
  const std::string path = (dir_ / Name("2026-12-18", pid_)).string();
  EXPECT_EQ(s.error().Message(), fmt::format(R"(failed to open log file "{0}": open {0}: Not a directory)", path));

  fs::remove(dir_);
  fs::rename(moved, dir_);
  // The clock has not moved since the failure, so the failed attempt must not have settled the new
  // day. The lost line turns up in neither file, and the old day's file is archived on this retry.
  ASSERT_TRUE((*r)->Write("day two\n").ok());
  EXPECT_EQ(ReadFile(dir_ / Name("2026-12-18", pid_)), "day two\n");
  EXPECT_EQ(ReadFile(dir_ / "archived" / Name("2026-12-17", pid_)), "day one\n");
}

TEST_F(DailyRotatorTest, CreationErrorsNameThePath) {
  const fs::path file = root_ / "plain-file";
  WriteFile(file, "x");
  const fs::path blocked = root_ / "blocked";
  // A directory takes the exact name of today's log file, so the directories can be made but
  // opening the file fails.
  fs::create_directories(blocked / Name("2026-12-17", pid_));
  struct Case {
    fs::path dir;
    std::string want;
  };
  // The mkdir part of the message names the path component that failed, the plain file, while the
  // quoted part names the whole path that was wanted.
  const std::vector<Case> cases = {
      {file / "logs",
       fmt::format(R"(failed to create log directories "{0}/logs/archived": mkdir {0}: Not a directory)",
                   file.string())},
      {file, fmt::format(R"(failed to create log directories "{0}/archived": mkdir {0}: Not a directory)",
                         file.string())},
      {blocked, fmt::format(R"(failed to open log file "{0}": open {0}: Is a directory)",
                            (blocked / Name("2026-12-17", pid_)).string())},
  };
  for (const Case& c : cases) {
    auto r = NewDailyRotator(c.dir.string(), "zorvkey");
    ASSERT_FALSE(r.ok()) << c.dir;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zorv::log
