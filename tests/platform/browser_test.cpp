/*
 * Checks how a URL is handed to the desktop's opener, using a fake xdg-open placed first on PATH.
 * The script writes what it received into files beside itself and creates "done" last; the test
 * waits for that file and then reads the others. SetUp changes PATH for the whole process, and
 * TearDown puts it back.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// xdg-open on PATH is a script that records its arguments, its standard
// output's target and the descriptors it got.
class OpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zorv-browser-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    // Ours first; the system's tools after it for the script.
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Opener(const std::string& body) {
    fs::path p = dir_ / "xdg-open";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string WaitFor(const fs::path& file) {
    // Waits at most 500 times 10ms, 5 seconds in all. A file that was never written reads as an
    // empty string, so the comparison fails in the test and not here.
    for (int i = 0; i < 500 && !fs::exists(dir_ / "done"); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(OpenURLTest, TheURLIsOneArgumentAndNoShellReadsIt) {
  Opener("printf '%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"\n"
         "ls /proc/$$/fd > \"$(dirname \"$0\")/fds\"\n"
         "touch \"$(dirname \"$0\")/done\"");
  // A descriptor of ours without close-on-exec, like a listening socket.
  int kept = ::socket(AF_INET, SOCK_STREAM, 0);
  // Holds what a shell would act on: an ampersand, a semicolon, quotes and a command substitution.
  std::string url = "https://idp.example/auth?a=1&b=$(touch x);c='d' \"e\"";
  ASSERT_TRUE(OpenURL(url).ok());
  EXPECT_EQ(WaitFor(dir_ / "args"), "1\n" + url + "\n");
  // Had a shell expanded the URL, touch would have left this file in the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  std::string fds = WaitFor(dir_ / "fds");
  EXPECT_EQ(fds.find(std::to_string(kept) + "\n"), std::string::npos) << fds;
  ::close(kept);
}

TEST_F(OpenURLTest, AMissingOpenerIsAFailure) {
  ::setenv("PATH", dir_.c_str(), 1);
  // PATH now holds only the test's directory, and Opener was not called, so there is no xdg-open
  // to find.
  auto opened = OpenURL("https://idp.example/");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().Message().find("xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace zorv::platform
