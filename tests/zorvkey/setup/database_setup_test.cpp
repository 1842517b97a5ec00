/*
 * Exercises two steps in turn: reducing a connection string to a filesystem path, and opening a
 * database through such a string so that its directories and file exist with owner-only
 * permissions. The second test changes the process-wide working directory and umask, and puts the
 * directory back before deleting its tree.
 */
#include "zorvkey/setup/database_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zorv::setup {
namespace {

namespace fs = std::filesystem;

// The query is split off before percent decoding, so "%3F" can yield a "?" inside a name. A "%"
// without two hex digits after it, as in "100%/", stays as it is.
TEST(DatabaseFilePathTest, PathInsideTheConnectionString) {
  struct Case {
    const char* dsn;
    const char* path;
  } cases[] = {
      {"/h/db/zorvkey.db", "/h/db/zorvkey.db"},
      {"/h/db/zorvkey.db?_busy_timeout=10", "/h/db/zorvkey.db"},
      {"file:/h/db/x.db?cache=shared&mode=rwc", "/h/db/x.db"},
      {"file:///h/db/x.db", "/h/db/x.db"},
      {"file://localhost/h/db/x.db?a=b", "/h/db/x.db"},
      {"file:/h/my%20db/x%3Fy.db#frag", "/h/my db/x?y.db"},
      {"file:rel/x.db", "rel/x.db"},
      {"file:/h/100%/x.db", "/h/100%/x.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(DatabaseFilePath(c.dsn), c.path) << c.dsn;
}

// A "file:" URI makes its directories and tightens its file, not a
// directory named "file:" under the working directory.
TEST(SetupDatabaseTest, FileUriCreatesTheRealDirectoryAndFile) {
  std::string tmpl = (fs::temp_directory_path() / "zorv_dbsetup_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  fs::path cwd = fs::current_path();
  // Relative paths now resolve inside the temporary tree, where the last check looks for a stray
  // "file:" directory.
  fs::current_path(dir);
  const std::string dsns[] = {
      "file:" + (dir / "a" / "b" / "x.db").string() + "?cache=private",
      "file://localhost" + (dir / "c d" / "y.db").string(),
  };
  const fs::path files[] = {dir / "a" / "b" / "x.db", dir / "c d" / "y.db"};
  for (int i = 0; i < 2; ++i) {
    std::string dsn = dsns[i];
    // Only the URI carries the escape; files[1] keeps the real space, so the stat below proves
    // decoding.
    if (i == 1) dsn.replace(dsn.find("c d"), 3, "c%20d");
    SCOPED_TRACE(dsn);
    ::umask(022);
    auto db = setupDatabase(dsn);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x)").ok());
    (void)(*db)->Close();
    struct stat st {};
    ASSERT_EQ(::stat(files[i].c_str(), &st), 0);
    // Umask 022 would still let group and others read, so 0600 and 0700 have to be set explicitly.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(files[i].parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(dir / "file:"));
  fs::current_path(cwd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorv::setup
