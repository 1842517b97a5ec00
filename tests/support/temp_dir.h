// A private directory for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zorv::testing {

// Ties the directory's life to the object: the constructor makes it and the destructor deletes it
// with everything below. Copying is deleted because a second owner would remove the tree under the
// first.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs this writable buffer; path is
    // taken only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv_cfg_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes a file below the directory, creating its parents.
  std::string Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string Mkdir(const std::string& rel) const {
    std::filesystem::path p = std::filesystem::path(path) / rel;
    std::filesystem::create_directories(p);
    return p.string();
  }

  std::string path;
};

}  // namespace zorv::testing
