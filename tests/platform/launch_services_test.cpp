/*
 * The tests check how a URL scheme is looked up in the output of listing programs, using small
 * shell scripts in a temporary directory as those programs. A test installs its list with
 * SetHandlerListings and then asks IsURLSchemeRegistered, which goes through the list within one
 * time limit. That list outlives a single call, so the fixture puts the default back after each
 * test.
 */
#include "platform/launch_services.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LaunchServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("zorv-ls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    SetHandlerListings(DefaultHandlerListings());
    // With an error_code the removal reports failure through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A listing program: a shell script with this body.
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the script is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }

  fs::path dir;
};

TEST_F(LaunchServicesTest, NothingRegisteredByDefault) {
  EXPECT_TRUE(DefaultHandlerListings().empty());
  auto registered = IsURLSchemeRegistered("qvhelmsway", 5s);
  ASSERT_TRUE(registered.ok());
  EXPECT_FALSE(*registered);
  // The designed-for platform asks these two, in this order.
  auto mac = LaunchServicesListings();
  ASSERT_EQ(mac.size(), 2u);
  EXPECT_EQ(mac[0].program, "defaults");
  EXPECT_EQ(mac[0].args,
            (std::vector<std::string>{"read", "com.apple.LaunchServices/com.apple.launchservices.secure", "LSHandlers"}));
  EXPECT_EQ(mac[1].args, std::vector<std::string>{"-dump"});
}

TEST_F(LaunchServicesTest, Listings) {
  struct Case {
    const char* name;
    std::vector<HandlerListing> listings;
    bool registered;
  };
  std::string lists = Script("lists", "echo 'LSHandlerURLScheme = qvhelmsway;'");
  // It prints the scheme and then exits with 1, so only its exit status can keep it from counting.
  std::string fails = Script("fails", "echo 'qvhelmsway'; exit 1");
  std::string capitals = Script("capitals", "echo 'QVHELMSWAY'");
  std::string other = Script("other", "echo 'mailto https'");
  // In the last row sh takes the first argument after the command string as $0, so the scheme is
  // printed only if all three arguments arrive in order.
  const std::vector<Case> cases = {
      {"first fails, second lists it", {{fails, {}}, {lists, {}}}, true},
      {"listing that fails does not count", {{fails, {}}}, false},
      {"search is case-sensitive", {{capitals, {}}}, false},
      {"other schemes only", {{other, {}}, {capitals, {}}}, false},
      {"missing program is skipped", {{(dir / "absent").string(), {}}, {lists, {}}}, true},
      {"arguments are passed", {{"/bin/sh", {"-c", "echo \"$0\"", "qvhelmsway"}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetHandlerListings(c.listings);
    auto registered = IsURLSchemeRegistered("qvhelmsway", 5s);
    // A listing that fails or is absent still has to leave an ok result; only the answer turns to
    // false.
    ASSERT_TRUE(registered.ok()) << registered.error().Message();
    EXPECT_EQ(*registered, c.registered);
  }
}

TEST_F(LaunchServicesTest, ProgramFoundByName) {
  // The script prints the scheme only when its first argument is "read", so a pass proves both the
  // search by name and the passing of arguments.
  Script("defaults", "[ \"$1\" = read ] && echo qvhelmsway");
  // The test directory goes in front so that this script is found before a system program called
  // defaults.
  std::string path = dir.string() + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  SetHandlerListings({{"defaults", {"read"}}});
  auto registered = IsURLSchemeRegistered("qvhelmsway", 5s);
  ASSERT_TRUE(registered.ok());
  EXPECT_TRUE(*registered);
}

TEST_F(LaunchServicesTest, TimeLimitCoversAllListingsAndKillsTheSlowOne) {
  std::string marker = (dir / "survived").string();
  std::string slow = Script("slow", "sleep 3; touch '" + marker + "'");
  std::string lists = Script("lists", "echo qvhelmsway");
  // The second listing would answer true, so an error here shows that the 300 ms are shared and
  // not granted afresh to each program.
  SetHandlerListings({{slow, {}}, {lists, {}}});
  auto registered = IsURLSchemeRegistered("qvhelmsway", 300ms);
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().Message(), "context deadline exceeded");
  // The script would create the marker 3 s after its start. About 0.3 s have passed, so waiting
  // 3.5 s more goes beyond that moment, and a missing marker means the script was stopped.
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace zorv::platform
