/*
 * Checks path cleaning and joining on text alone, then the home and working directory lookups
 * against the running system. The last two tests change the environment and the working directory
 * of the whole process, so code run after them in the same process sees those changes.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zorv::paths {
namespace {

TEST(Clean, LexicalForms) {
  struct Case {
    std::string_view in, want;
  };
  // A .. cancels the element before it; a relative path keeps those left over, so a/../.. uses up
  // a and gives .., while at the root they vanish.
  for (const Case& c : {
           Case{"", "."},
           Case{".", "."},
           Case{"/", "/"},
           Case{"//", "/"},
           Case{"a/b/", "a/b"},
           Case{"a//b", "a/b"},
           Case{"a/./b/.", "a/b"},
           Case{"./a", "a"},
           Case{"a/b/../c", "a/c"},
           Case{"a/..", "."},
           Case{"a/../..", ".."},
           Case{"../../a/b/../..", "../.."},
           Case{"/..", "/"},
           Case{"/../a/../../b", "/b"},
           Case{"/a/b/../../..", "/"},
           Case{"..a/.b/...", "..a/.b/..."},
           Case{"/a/./b//c/../d/", "/a/b/d"},
       }) {
    EXPECT_EQ(Clean(c.in), c.want) << "input " << c.in;
  }
}

TEST(Join, IgnoresEmptyElementsAndStaysInside) {
  struct Case {
    std::string got, want;
  };
  // A leading slash in a later element does not restart the path, and joining nothing but empty
  // elements gives an empty string, not the dot that Clean gives.
  for (const Case& c : {
           Case{Join("/home/u", ".scrivane"), "/home/u/.scrivane"},
           Case{Join("/home/u/", "/config"), "/home/u/config"},
           Case{Join("/home/u", "logs", "pkcs11"), "/home/u/logs/pkcs11"},
           Case{Join("/cfg", "/etc/zorvkey.json"), "/cfg/etc/zorvkey.json"},
           Case{Join("/cfg", "sub/../x.json"), "/cfg/x.json"},
           Case{Join("", "a", "", "b"), "a/b"},
           Case{Join("", ""), ""},
           Case{Join("rel", "./x"), "rel/x"},
           Case{Join(std::string("/a"), std::string_view("b"), "c"), "/a/b/c"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(UserHomeDir, HomeVariableFirstThenUserDatabase) {
  setenv("HOME", "/some/where", 1);
  EXPECT_EQ(UserHomeDir(), "/some/where");

  unsetenv("HOME");
  passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') {
    EXPECT_FALSE(UserHomeDir().has_value());
  } else {
    EXPECT_EQ(UserHomeDir(), std::string(pw->pw_dir));
  }

  // An empty HOME counts as unset.
  setenv("HOME", "", 1);
  EXPECT_EQ(UserHomeDir().has_value(), pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0');
}

TEST(WorkingDir, AnswersTheCurrentDirectory) {
  char tmpl[] = "/tmp/paths_test_XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);
  EXPECT_EQ(WorkingDir(), std::string(tmpl));
  // A removed working directory cannot be had.
  ASSERT_EQ(rmdir(tmpl), 0);
  EXPECT_FALSE(WorkingDir().has_value());
}

}  // namespace
}  // namespace zorv::paths
