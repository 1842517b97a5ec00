/*
 * The tests check that PlatformUUID goes through a list of files and returns the first identifier
 * that is left after trimming. Each test writes its files into a fresh temporary directory and
 * hands their paths to SetMachineIdPaths before asking. The paths stay set between calls, so the
 * fixture restores the defaults afterwards.
 */
#include "platform/machine_id.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace zorv::platform {
namespace {

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters inside this very string, so the template must be
    // writable and is read for dir_ only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv_mid_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    SetMachineIdPaths(DefaultMachineIdPaths());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A file with this content, or a path that does not exist for nullptr.
  std::string File(const std::string& name, const char* content) {
    std::string p = (dir_ / name).string();
    // Binary mode keeps bytes such as "\r\n" exactly as given, and the temporary stream closes the
    // file before the path is returned.
    if (content != nullptr) std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(MachineIdTest, FirstReadableIdentifierTrimmed) {
  struct Case {
    const char* name;
    const char* primary;   // nullptr: missing
    const char* fallback;  // nullptr: missing
    const char* want;      // nullptr: no identifier
  };
  // A file holding only white space counts like a missing one: " \n\t\n" trims to nothing, so the
  // answer comes from the fallback.
  const Case cases[] = {
      {"plain file", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "ffff", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"white space around", " \t abc123 \r\n\n", nullptr, "abc123"},
      {"primary missing", nullptr, "  dbus-id\n", "dbus-id"},
      {"primary empty", "", "dbus-id", "dbus-id"},
      {"primary blank", " \n\t\n", "dbus-id\n", "dbus-id"},
      {"both missing", nullptr, nullptr, nullptr},
      {"both blank", "\n", "  ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // File creates nothing for nullptr but does not delete either, so without this the "primary
    // missing" row would read the machine-id left by the row before it.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    SetMachineIdPaths({File("machine-id", c.primary), File("dbus-machine-id", c.fallback)});
    auto id = PlatformUUID();
    if (c.want == nullptr) {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Message(), "failed to retrieve machine identifier");
    } else {
      ASSERT_TRUE(id.ok()) << id.error().Message();
      EXPECT_EQ(*id, c.want);
    }
  }
}

TEST_F(MachineIdTest, UnreadablePathIsPassedOver) {
  // A directory opens but cannot be read as a file.
  SetMachineIdPaths({dir_.string(), File("id", "from-second\n")});
  auto id = PlatformUUID();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "from-second");
}

}  // namespace
}  // namespace zorv::platform
