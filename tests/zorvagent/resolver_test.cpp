// Where the agent finds the module, and what it says when it cannot load it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "agent_fixture.h"
#include "zorvagent/library_path_resolver.h"

namespace zorv::agent {
namespace {

// One row: what the override and the configuration file hold, and what
// resolve() finds.
struct ResolveCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and made only
  // of letters, digits and underscores.
  const char* name;
  const char* override_;       // nullptr: unset; "@module" names the module file
  const char* config;          // zorvkey.json; nullptr: none; "@base" is the base directory
  bool expectModule;           // resolve() gives the module file
  // Compared with a whole message, from the bracketed prefix to the end of the line. An "@base" in
  // it is replaced as in the configuration.
  const char* expectedLine;    // a line of the log, or nullptr
  // Searched for as a piece of the log, so the beginning of a message is enough.
  const char* absentLine;      // a line that must not be there, or nullptr
};

// googletest finds this overload by argument lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class Resolve : public testing::AgentTest, public ::testing::WithParamInterface<ResolveCase> {
 protected:
  // AgentTest::SetUp calls this after home_ and HOME are set but before the logger is made. It may
  // change the environment, but logger_ and logText() cannot be used yet.
  void prepareEnvironment() override {
    const ResolveCase& c = GetParam();
    base_ = (home_ / "install").string();
    std::filesystem::create_directories(base_ + "/lib");
    module_ = base_ + "/lib/zorvkey.so";
    // The module is plain text: resolve() has to find it by its path alone, without loading it.
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // chmod.
    std::ofstream(module_) << "not loaded here";
    ::chmod(module_.c_str(), 0755);
    if (c.override_ == nullptr) {
      // Unset explicitly, because a value from the calling shell or from an earlier test in this
      // process would otherwise decide the result.
      unsetenv("ZORV_LIBRARY_PATH");
    } else {
      std::string v = c.override_;
      if (v == "@module") v = module_;
      setenv("ZORV_LIBRARY_PATH", v.c_str(), 1);
    }
    if (c.config != nullptr) {
      std::string text = c.config;
      // The search starts from the beginning after each replacement, so it ends only if base_
      // itself does not contain "@base". The 5 is the length of that marker.
      for (auto pos = text.find("@base"); pos != std::string::npos; pos = text.find("@base")) {
        text.replace(pos, 5, base_);
      }
      std::filesystem::create_directories(home_ / ".scrivane/config");
      std::ofstream(home_ / ".scrivane/config/zorvkey.json") << text;
    }
  }
  std::string base_, module_;
};

TEST_P(Resolve, FindsTheModuleOrSaysWhy) {
  const ResolveCase& c = GetParam();
  std::optional<std::string> found = LibraryPathResolver::resolve();
  if (c.expectModule) {
    ASSERT_TRUE(found.has_value()) << logText();
    EXPECT_EQ(*found, module_);
  } else {
    // The streamed *found is evaluated only when the expectation fails, that is, when there is a
    // value to print.
    EXPECT_FALSE(found.has_value()) << *found;
    // Each failing row must log this closing line, whatever stopped the search; the particular
    // reason is left to expectedLine.
    EXPECT_TRUE(logged("  ✗ PKCS#11 library not found via config file"));
  }
  if (c.expectedLine != nullptr) {
    std::string line = c.expectedLine;
    // Replaces the first "@base" only, which is enough while a row's line holds no more than one.
    if (auto pos = line.find("@base"); pos != std::string::npos) line.replace(pos, 5, base_);
    EXPECT_TRUE(logged(line)) << logText();
  }
  if (c.absentLine != nullptr) {
    EXPECT_EQ(logText().find(c.absentLine), std::string::npos) << logText();
  }
}

class ResolverFiles : public testing::AgentTest {};

// In the first row the override hits, so the configuration file, which points to /nowhere, must
// not even be read. The missing-file row shows the opposite: the search goes on to the
// configuration. "@base/" and "@base" must give the same path, without a double slash. A base path
// of one space counts as present: joined with "/lib/zorvkey.so" it gives a path that begins with
// that space, hence the two spaces after the colon in the expected line.
INSTANTIATE_TEST_SUITE_P(
    Table, Resolve,
    ::testing::Values(
        ResolveCase{"OverrideToAnExistingFile", "@module", R"({"ZORV_P11_BASE_PATH": "/nowhere"})", true,
                    "     Type: Regular file", "Reading PKCS#11 config"},
        ResolveCase{"EmptyOverrideFallsBackToTheConfigFile", "", R"({"ZORV_P11_BASE_PATH": "@base"})", true,
                    "  Parent directory does not exist: ", nullptr},
        ResolveCase{"OverrideToAMissingFile", "/nowhere/zorvkey.so", R"({"ZORV_P11_BASE_PATH": "@base"})", true,
                    "  Parent directory does not exist: /nowhere", nullptr},
        ResolveCase{"TrailingSlashGivesTheSamePath", nullptr, R"({"ZORV_P11_BASE_PATH": "@base/"})", true,
                    "  ✓ Derived dylib path: @base/lib/zorvkey.so", nullptr},
        ResolveCase{"BasePathThatIsNotAText", nullptr, R"({"ZORV_P11_BASE_PATH": 42})", false,
                    "  ✗ ZORV_P11_BASE_PATH missing or empty in config file", nullptr},
        ResolveCase{"BlankBasePath", nullptr, R"({"ZORV_P11_BASE_PATH": " "})", false,
                    "  ✗ Config-derived path does not exist:  /lib/zorvkey.so", nullptr},
        ResolveCase{"ConfigNotJson", nullptr, "{nope", false, nullptr, nullptr},
        ResolveCase{"ConfigNotAnObject", nullptr, "[1]", false, nullptr, nullptr},
        ResolveCase{"NoConfigFile", nullptr, nullptr, false, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<ResolveCase>& row) { return std::string(row.param.name); });

TEST_F(ResolverFiles, UnreadableModuleWarnsButIsStillResolved) {
  std::string base = (home_ / "install").string();
  std::filesystem::create_directories(base + "/lib");
  std::string module = base + "/lib/zorvkey.so";
  std::ofstream(module) << "x";
  ::chmod(module.c_str(), 0644);
  // The file has mode 0644, without any execute bit, so the warning is due even when the tests run
  // as root. It is advice only: the path is still returned.
  setenv("ZORV_LIBRARY_PATH", module.c_str(), 1);
  EXPECT_EQ(LibraryPathResolver::resolve(), module);
  EXPECT_TRUE(logged("     Permissions: rw-r--r-- (644)"));
  EXPECT_TRUE(logged("     ⚠️ File is NOT EXECUTABLE by current process (required for dylib)!"));
}

TEST_F(ResolverFiles, JunkModuleIsTriedThreeTimesASecondApart) {
  std::string junk = (home_ / "junk.so").string();
  std::ofstream(junk) << "this is not an ELF file";
  ::chmod(junk.c_str(), 0755);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(LibraryPathResolver::verifyLibrary(junk));
  auto took = std::chrono::steady_clock::now() - start;
  // Three attempts have two waits of one second between them, about 2000 ms in all. The lower
  // bound leaves 100 ms for timer tolerance, and the upper one catches waits that grow much
  // longer.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(count("  ✗ Attempt "), 3u);
  EXPECT_TRUE(logged("Failed to load library after 3 attempts"));
  // The number is that of the attempt, not of the retry: the second retry is attempt 3 of 3.
  EXPECT_TRUE(logged("  Retry attempt 3/3 after 1.0s delay"));
}

TEST_F(ResolverFiles, RealModuleLoadsAtTheFirstAttempt) {
  EXPECT_TRUE(LibraryPathResolver::verifyLibrary(ZORV_TEST_LOADABLE));
  // The attempt number shows that success ends the loop without a retry.
  EXPECT_TRUE(logged("  ✓ Library loaded successfully (attempt 1)"));
}

TEST(LoadHints, FirstMarkerInTheTextWins) {
  // The first row contains both the image marker and the signature marker and must get the
  // architecture hint alone, so an error has at most one hint.
  struct Row {
    const char* error;
    const char* hint;
  } rows[] = {
      {"dlopen: no suitable image found; code signature invalid", "    Hint: Library may be for wrong architecture (arm64 vs x86_64)"},
      {"code signature not valid for use in process", "    Hint: Library code signature is invalid or missing"},
      {"open: Operation not permitted", "    Hint: macOS security policy blocking load (check Gatekeeper/SIP)"},
      {"operation not permitted", ""},
      {"invalid ELF header", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(LibraryPathResolver::loadFailureHint(r.error), r.hint) << r.error;
}

TEST(FileDescriptions, PermissionsAndTypes) {
  // Each octal digit gives one group of three letters: in 0640, 6 is rw-, 4 is r-- and 0 is ---.
  EXPECT_EQ(LibraryPathResolver::formatPermissions(0755), "rwxr-xr-x");
  EXPECT_EQ(LibraryPathResolver::formatPermissions(0640), "rw-r-----");
  // The type bits come mixed with permission bits, as in st_mode, so the permissions have to be
  // masked off before the type is compared.
  EXPECT_EQ(LibraryPathResolver::describeFileType(S_IFREG | 0644), "Regular file");
  EXPECT_EQ(LibraryPathResolver::describeFileType(S_IFDIR), "Directory");
  EXPECT_EQ(LibraryPathResolver::describeFileType(S_IFIFO), "Unknown");
}

// A loader whose answers the test chooses: the hints and the missing text.
class ScriptedLoader : public platform::app::Loader {
 public:
  // Answers handed out in turn and then repeated. The list must not be empty, since its size is
  // the divisor in Open().
  std::vector<std::optional<std::string>> errors;
  int opens = 0;
  platform::app::LoadResult Open(const std::string&, int mode) override {
    EXPECT_EQ(mode, RTLD_NOW);
    platform::app::LoadResult r;
    r.error = errors[static_cast<std::size_t>(opens++) % errors.size()];
    return r;
  }
  platform::app::SymbolResult Symbol(void*, const std::string&) override { return {}; }
  std::optional<std::string> Close(void*) override { return std::nullopt; }
};

TEST_F(ResolverFiles, EachFailedAttemptIsReportedWithItsHint) {
  ScriptedLoader loader;
  // Two answers serve three attempts: the signature error, no text, then the signature error
  // again. That gives the hint twice and makes attempt 2 the one with an unknown error.
  loader.errors = {std::string("x: code signature in (x) not valid"), std::nullopt};
  EXPECT_FALSE(LibraryPathResolver::verifyLibrary("/nowhere.so", loader));
  EXPECT_EQ(loader.opens, 3);
  EXPECT_EQ(count("    Hint: Library code signature is invalid or missing"), 2u);
  EXPECT_TRUE(logged("  ✗ Attempt 2 failed: unknown error (dlerror returned NULL)"));
  EXPECT_TRUE(logged("  Failed to get file attributes: No such file or directory"));
}

}  // namespace
}  // namespace zorv::agent
