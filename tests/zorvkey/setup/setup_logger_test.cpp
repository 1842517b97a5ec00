/*
 * Drives the process-wide logger through SetupLogger with different level, output and directory
 * texts, then looks at what reached stdout, stderr or the dated file. Each test runs under a fixed
 * clock and its own temporary directory, which makes file names and timestamps predictable.
 * Because the logger is global, it is reset between output cases and again after each test.
 */
#include "zorvkey/setup/setup_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/test_util.h"

namespace zorv::log_probe {

// The log call and __LINE__ share one source line, so the returned number equals the one in the
// "func" field. Splitting the body over several lines would break the file line test.
int Probe() { log::Infof("probe {}", 1); return __LINE__; }

}  // namespace zorv::log_probe

namespace zorv::log {
namespace {

using setup::SetupLogger;

namespace fs = std::filesystem;
using log_test::FdCapture;
using log_test::ReadFile;
using log_test::TestClock;
using log_test::Utc;
using log_test::WriteFile;
using namespace std::chrono_literals;
using std::chrono::December;

constexpr Level kAllLevels[] = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
                                Level::kInfo,  Level::kDebug, Level::kTrace};

class SetupLoggerTest : public ::testing::Test {
 protected:
  // The logger is reset first, so that it no longer uses a file below root_ when the tree is
  // deleted.
  void TearDown() override {
    Reset();
    fs::remove_all(root_);
  }
  // The date is that of clock_ and the pid is this process's own, so changing the fixture's clock
  // means changing this name too.
  std::string TodaysFile(const fs::path& dir) const {
    return (dir / fmt::format("zorvkey-2026-12-17-{}.log", ::getpid())).string();
  }

  fs::path root_ = log_test::MakeTempDir();
  TestClock clock_{Utc(2026y / December / 17, 8h + 30min)};
};

// Only case is ignored. Padding, prefixes and longer words such as " info", "inf" and "warnings"
// are not matched and give the error level, as does empty text.
TEST_F(SetupLoggerTest, LevelNamesInAnyCaseSetTheThresholdOthersLeaveError) {
  const std::vector<std::pair<std::string, Level>> cases = {
      {"panic", Level::kPanic},     {"PANIC", Level::kPanic},     {"fatal", Level::kFatal},
      {"error", Level::kError},     {"Error", Level::kError},     {"warn", Level::kWarning},
      {"WARN", Level::kWarning},    {"warning", Level::kWarning}, {"WARNING", Level::kWarning},
      {"info", Level::kInfo},       {"InFo", Level::kInfo},       {"debug", Level::kDebug},
      {"trace", Level::kTrace},     {"TRACE", Level::kTrace},     {"verbose", Level::kError},
      {"", Level::kError},          {" info", Level::kError},     {"info ", Level::kError},
      {"warnings", Level::kError},  {"inf", Level::kError},
  };
  for (const auto& [text, want] : cases) {
    SetupLogger(text, "discard", (root_ / "unused").string());
    for (Level l : kAllLevels) {
      // A level is enabled when its number is not above the threshold's, so this comparison
      // depends on the order of the Level enumerators.
      EXPECT_EQ(Enabled(l), static_cast<int>(l) <= static_cast<int>(want))
          << "level text \"" << text << "\", checking " << LevelName(l);
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "unused"));
}

// Output names are case-sensitive, unlike level names: "STDOUT" selects the file. Unrecognised
// text does too, and "/tmp/some.log" is not taken as a path, since the line lands in the given
// directory.
TEST_F(SetupLoggerTest, OutputSelectsWhereLinesGo) {
  enum class Where { kStdout, kStderr, kNowhere, kFile };
  const std::vector<std::pair<std::string, Where>> cases = {
      {"stdout", Where::kStdout},   {"console", Where::kStdout}, {"stderr", Where::kStderr},
      {"discard", Where::kNowhere}, {"none", Where::kNowhere},   {"null", Where::kNowhere},
      {"file", Where::kFile},       {"", Where::kFile},          {"STDOUT", Where::kFile},
      {"Stderr", Where::kFile},     {"/tmp/some.log", Where::kFile},
  };
  int n = 0;
  for (const auto& [output, where] : cases) {
    // Each case has its own directory, so a file made by one cannot disturb the existence check of
    // another.
    const fs::path dir = root_ / std::to_string(n++) / "logs";
    std::string out;
    std::string err;
    {
      // Both streams are captured before setup, so a line printed by SetupLogger itself or sent to
      // the wrong stream is seen as well.
      FdCapture out_cap(STDOUT_FILENO);
      FdCapture err_cap(STDERR_FILENO);
      SetupLogger("info", output, dir.string());
      Infof("probe for {}", output);
      Debugf("below the threshold");
      out = out_cap.Finish();
      err = err_cap.Finish();
    }
    Reset();
    const std::string msg = fmt::format(R"( msg="probe for {}" )", output);
    // On empty text the newline test holds by wraparound, as npos equals size() - 1 when size() is
    // 0; the search for msg is what rejects it. A leaked debug line would put the first newline
    // before the end.
    auto has_one_line = [&](const std::string& text) {
      return text.find(msg) != std::string::npos && text.find('\n') == text.size() - 1;
    };
    EXPECT_EQ(has_one_line(out), where == Where::kStdout) << output << ": stdout " << out;
    EXPECT_EQ(has_one_line(err), where == Where::kStderr) << output << ": stderr " << err;
    if (where != Where::kStdout) {
      EXPECT_EQ(out, "") << output;
    }
    if (where != Where::kStderr) {
      EXPECT_EQ(err, "") << output;
    }
    if (where == Where::kFile) {
      EXPECT_TRUE(has_one_line(ReadFile(TodaysFile(dir)))) << output;
    } else {
      EXPECT_FALSE(fs::exists(dir)) << output << " made the log directory";
    }
  }
}

TEST_F(SetupLoggerTest, FileLinesCarryTheProcessExecutableAndPid) {
  const fs::path dir = root_ / "logs";
  SetupLogger("debug", "file", dir.string());
  int line = log_probe::Probe();
  // program_invocation_name is the first argument the program was started with.
  EXPECT_EQ(ReadFile(TodaysFile(dir)),
            fmt::format(R"(time="2026-12-17T08:30:00Z" level="info" msg="probe 1" executable="{}" )"
                        R"(func="zorv::log_probe::Probe:{}" pid="{}")"
                        "\n",
                        program_invocation_name, line, ::getpid()));
}

TEST_F(SetupLoggerTest, UnusableLogDirectoryLeavesStderrAfterAnErrorLine) {
  const fs::path file = root_ / "plain-file";
  WriteFile(file, "x");
  // A directory below a regular file fails with ENOTDIR even for root, which a permission-based
  // setup would not.
  const fs::path dir = file / "logs";
  std::string err;
  {
    FdCapture cap(STDERR_FILENO);
    SetupLogger("info", "file", dir.string());
    Infof("still logged");
    err = cap.Finish();
  }
  // Keeps the newline in the first line. Without any newline, npos + 1 wraps to 0 and first is
  // empty, so the checks below fail.
  const std::string first = err.substr(0, err.find('\n') + 1);
  const std::string second = err.substr(first.size());
  const std::string want_msg = fmt::format(
      R"(msg="failed to create log rotator for dir \"{0}\", redirecting output to stderr: )"
      R"(failed to create log directories \"{0}/archived\": mkdir {1}: Not a directory" )",
      dir.string(), file.string());
  EXPECT_TRUE(first.starts_with(R"(time="2026-12-17T08:30:00Z" level="error" )")) << first;
  EXPECT_NE(first.find(want_msg), std::string::npos) << first;
  EXPECT_NE(second.find(R"( level="info" msg="still logged" )"), std::string::npos) << second;
  EXPECT_EQ(second.find('\n'), second.size() - 1) << second;
  EXPECT_TRUE(fs::is_regular_file(file));
}

}  // namespace
}  // namespace zorv::log
