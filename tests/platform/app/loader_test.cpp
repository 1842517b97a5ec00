/*
 * Checks the system loader against real files: a small fixture library, a variant of it with an
 * unresolved function, a text file and a path that does not exist. Opening and symbol lookup
 * return either a pointer or an error text, and the tests look for the dynamic linker's own
 * wording in that text. The wording is glibc's.
 */
#include "platform/app/loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zorv::platform::app {
namespace {

TEST(SystemLoader, OpensFindsAndClosesWithTheLoadersTexts) {
  Loader& loader = SystemLoader();
  LoadResult lib = loader.Open(LOADER_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib.handle, nullptr) << lib.error.value_or("");
  EXPECT_FALSE(lib.error.has_value());

  SymbolResult answer = loader.Symbol(lib.handle, "zorv_loader_fixture_answer");
  ASSERT_NE(answer.address, nullptr);
  EXPECT_EQ(reinterpret_cast<int (*)()>(answer.address)(), 42);
  SymbolResult missing = loader.Symbol(lib.handle, "zorv_no_such_symbol");
  EXPECT_EQ(missing.address, nullptr);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_NE(missing.error->find("undefined symbol: zorv_no_such_symbol"), std::string::npos) << *missing.error;
  EXPECT_FALSE(loader.Close(lib.handle).has_value());
}

TEST(SystemLoader, FailuresCarryWhatTheLoaderSaid) {
  // The path ends in six X characters because mkdtemp replaces them in place, so dir holds the
  // real name afterwards.
  std::string dir = std::filesystem::temp_directory_path() / "zorv-loader-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string text_file = dir + "/not-a-library.so";
  // Longer than an ELF header, so the loader gets as far as checking its contents and does not
  // stop at a file that is too short.
  std::ofstream(text_file) << std::string(256, '#') << " not an ELF file\n";
  struct Case {
    const char* name;
    std::string path;
    int mode;
    const char* says;
  };
  const Case cases[] = {
      {"missing", dir + "/missing.so", RTLD_NOW, "cannot open shared object file: No such file or directory"},
      {"not ELF", text_file, RTLD_NOW, "invalid ELF header"},
      {"unresolved at once", LOADER_FIXTURE_UNRESOLVED, RTLD_NOW, "undefined symbol: zorv_function_nobody_defines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = SystemLoader().Open(c.path, c.mode);
    EXPECT_EQ(r.handle, nullptr);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(r.error->find(c.says), std::string::npos) << *r.error;
  }
  // The mode is the caller's: bound lazily, the same library loads.
  LoadResult lazy = SystemLoader().Open(LOADER_FIXTURE_UNRESOLVED, RTLD_LAZY);
  // Lazy binding looks a function up at its first call, and nothing here calls the one that is
  // undefined.
  EXPECT_NE(lazy.handle, nullptr) << lazy.error.value_or("");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorv::platform::app
