/*
 * Checks how Config turns the environment and an env file into a slot number, a public-key switch
 * and the settings for the certificate loader. A case sets variables or writes files, builds a new
 * Config, which takes its snapshot at that moment, and reads the result through the getters. The
 * library path differs: it is looked up in the live environment at each call. Working directory
 * and environment belong to the whole process, so the fixture moves into a fresh tree and clears
 * the variables before each test, then moves back.
 */
#include "ferrule/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "ferrule/constants.h"

namespace zorv::ferrule {
namespace {

namespace fs = std::filesystem;

// A working directory two levels down a fresh tree, so that all four env
// file candidates (., .., ../..) are ours.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zorv_config_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    work_ = root_ / "a" / "b";
    fs::create_directories(work_);
    old_ = fs::current_path();
    fs::current_path(work_);
    // The environment wins over the file, so a value inherited from the shell or left by an
    // earlier test would hide what a test writes.
    for (const char* k : {"SLOT_ID", "LOAD_PUBLIC_KEYS", "ZORV_LIBRARY_PATH"}) unsetenv(k);
  }
  void TearDown() override {
    // Leaves the tree before deleting it. Otherwise the process would stand in a directory that no
    // longer exists, and the next SetUp could not read its current path.
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The path may climb: "../zorv-config.env" lands in root_/a. Binary mode keeps line endings such
  // as \r\n as the case spells them.
  void Write(const fs::path& relative, const std::string& text) {
    std::ofstream(work_ / relative, std::ios::binary) << text;
  }

  fs::path root_, work_, old_;
};

TEST_F(ConfigTest, SlotIdForms) {
  // The whole text must be a decimal number, with a leading "+" allowed and spaces not trimmed.
  // 18446744073709551616 is 2^64, one too many, and gives 0 instead of being clamped, while one
  // less is UINT64_MAX.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"2", 2}, {"+7", 7}, {"-1", 0}, {"abc", 0}, {"18446744073709551616", 0}, {"18446744073709551615", UINT64_MAX},
      {"", 0},  {" 3", 0}, {"3 ", 0}, {"0x10", 0}, {"+", 0},
  };
  for (const auto& [value, want] : cases) {
    setenv("SLOT_ID", value, 1);
    EXPECT_EQ(Config().getSlotID(), want) << "SLOT_ID=\"" << value << "\"";
  }
  unsetenv("SLOT_ID");
  EXPECT_EQ(Config().getSlotID(), 0u);
}

TEST_F(ConfigTest, LoadPublicKeysBooleans) {
  // Only "yes", "true" and "1" count as true, in whatever case, and the value is not trimmed.
  const std::pair<const char*, bool> cases[] = {
      {"YES", true}, {"True", true}, {"1", true}, {"yes", true},
      {"on", false}, {"y", false},   {"0", false}, {" true", false}, {"", false},
  };
  for (const auto& [value, want] : cases) {
    setenv("LOAD_PUBLIC_KEYS", value, 1);
    EXPECT_EQ(Config().shouldLoadPublicKeys(), want) << "LOAD_PUBLIC_KEYS=\"" << value << "\"";
  }
  unsetenv("LOAD_PUBLIC_KEYS");
  EXPECT_FALSE(Config().shouldLoadPublicKeys());
}

TEST_F(ConfigTest, EnvironmentBeatsTheFile) {
  // Precedence goes key by key: SLOT_ID comes from the environment as 9, while LOAD_PUBLIC_KEYS,
  // absent there, still comes from the file.
  Write("zorv-config.env", "SLOT_ID=5\nLOAD_PUBLIC_KEYS=yes\n");
  setenv("SLOT_ID", "9", 1);
  Config config;
  EXPECT_EQ(config.getSlotID(), 9u);
  EXPECT_TRUE(config.shouldLoadPublicKeys());
}

TEST_F(ConfigTest, EnvFileLines) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> want;  // empty: the file counts as absent
  };
  // A line splits at its first "=", so "K==v" gives K the value "=v". Both sides are trimmed, an
  // empty key or value drops the line, and a later duplicate wins. U+2028, U+0085, vertical tab
  // and form feed end a line too. The literals are broken after the escapes because a following B,
  // C, D or E would be read as another hex digit.
  const Case cases[] = {
      {"SLOT_ID = 2  \n", {{"SLOT_ID", "2"}}},
      {"SLOT_ID=\"2\"\n", {{"SLOT_ID", "\"2\""}}},
      {"\tA=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"# comment\n\n   \nA=1", {{"A", "1"}}},
      {"=x\nB=\nnothing\nC=1", {{"C", "1"}}},
      {"K==v\nL=a=b", {{"K", "=v"}, {"L", "a=b"}}},
      {"A=1 # not a comment\nexport B=2", {{"A", "1 # not a comment"}, {"export B", "2"}}},
      {"A=1\nA=2", {{"A", "2"}}},
      {"A=1\xe2\x80\xa8" "B=2\xc2\x85" "C=3\x0b" "D=4\x0c" "E=5", {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}}},
      {"A=$HOME\\n", {{"A", "$HOME\\n"}}},
      {"# only comments\n#A=1\n", {}},
      {"A=\xff\xfe\n", {}},  // not UTF-8
  };
  for (const auto& c : cases) {
    Write("file.env", c.text);
    auto got = Config::loadEnvFile("file.env");
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  EXPECT_FALSE(Config::loadEnvFile("missing.env").has_value());
}

TEST_F(ConfigTest, FirstUsableFileOnlyIsRead) {
  struct Case {
    std::map<std::string, std::string> files;  // relative to the working directory
    std::uint64_t slot;
    bool publicKeys;
  };
  // The candidates are tried in the order zorv-config.env, .env, ../zorv-config.env,
  // ../../zorv-config.env. One with only comments is passed over, and the first with entries ends
  // the search without merging: in the third case slot 4 is taken and the LOAD_PUBLIC_KEYS further
  // up is ignored.
  const Case cases[] = {
      {{{"zorv-config.env", "# only comments\n"}, {".env", "SLOT_ID=3\n"}}, 3, false},
      {{{"zorv-config.env", "SLOT_ID=1\n"}, {".env", "LOAD_PUBLIC_KEYS=yes\n"}}, 1, false},
      {{{"../zorv-config.env", "SLOT_ID=4\n"}, {"../../zorv-config.env", "SLOT_ID=6\nLOAD_PUBLIC_KEYS=1\n"}}, 4, false},
      {{{"../../zorv-config.env", "SLOT_ID=6\nLOAD_PUBLIC_KEYS=1\n"}}, 6, true},
      {{}, 0, false},
  };
  for (const auto& c : cases) {
    // Clears the files of the previous case. Removing one that is not there is no error.
    for (const char* name : {"zorv-config.env", ".env", "../zorv-config.env", "../../zorv-config.env"}) {
      fs::remove(work_ / name);
    }
    for (const auto& [name, text] : c.files) Write(name, text);
    Config config;
    EXPECT_EQ(config.getSlotID(), c.slot);
    EXPECT_EQ(config.shouldLoadPublicKeys(), c.publicKeys);
  }
}

TEST_F(ConfigTest, LibraryPathIsReadLiveFromTheEnvironment) {
  Config config;
  EXPECT_EQ(config.getLibraryPath(), "");
  EXPECT_EQ(config.createLoaderConfig().libraryPath, "");

  // Exported after the snapshot was taken, as the agent does at start-up.
  setenv("ZORV_LIBRARY_PATH", "/opt/base/lib/zorvkey.so", 1);
  EXPECT_EQ(config.getLibraryPath(), "/opt/base/lib/zorvkey.so");
  // The snapshot stays as it was; only the getter looks at the live environment.
  EXPECT_EQ(config.env().count("ZORV_LIBRARY_PATH"), 0u);

  auto loader = config.createLoaderConfig();
  EXPECT_EQ(loader.libraryPath, "/opt/base/lib/zorvkey.so");
  EXPECT_EQ(loader.slotID, 0u);
  EXPECT_FALSE(loader.loadPublicKeys);
  EXPECT_EQ(loader.authenticationMode, "Internal Auth");
  EXPECT_FALSE(loader.isTestMode);

  // Set in the live environment, even empty, it wins over the file.
  unsetenv("ZORV_LIBRARY_PATH");
  Write("zorv-config.env", "ZORV_LIBRARY_PATH=/from/file.so\n");
  // A new Config is needed, since the first was built before this file existed.
  Config withFile;
  EXPECT_EQ(withFile.getLibraryPath(), "/from/file.so");
  setenv("ZORV_LIBRARY_PATH", "", 1);
  EXPECT_EQ(withFile.getLibraryPath(), "");
}

TEST_F(ConfigTest, SharedIsOneInstance) { EXPECT_EQ(&Config::shared(), &Config::shared()); }

TEST(Constants, ComputedValuesFollowPortAndHome) {
  EXPECT_EQ(Constants::HTTP::signingServerBaseURL(), "http://127.0.0.1:19847");
  // Kept as a copy, because the pointer from getenv may no longer hold once setenv replaces HOME.
  std::string home = getenv("HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(Constants::pkcs11ConfigFilePath(), "/home/someone/.scrivane/config/zorvkey.json");
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace zorv::ferrule
