// Loading shared libraries at run time, behind an interface so that callers
// can be tested with a loader that fails the way they need.
#pragma once

#include <optional>
#include <string>

namespace zorv::platform::app {

struct LoadResult {
  void* handle = nullptr;             // non-null on success
  std::optional<std::string> error;   // the loader's text on failure; nullopt when it gave none
};

struct SymbolResult {
  void* address = nullptr;
  std::optional<std::string> error;
};

class Loader {
 public:
  virtual ~Loader() = default;
  // dlopen(path, mode), mode made of the RTLD_* flags.
  virtual LoadResult Open(const std::string& path, int mode) = 0;
  // dlsym; a symbol whose address is null is found with address null and
  // no error.
  virtual SymbolResult Symbol(void* handle, const std::string& name) = 0;
  // dlclose; the error text on failure.
  virtual std::optional<std::string> Close(void* handle) = 0;
};

// dlopen, dlsym and dlclose with dlerror's texts. The system's loader
// opens every file it maps close-on-exec.
Loader& SystemLoader();

}  // namespace zorv::platform::app
