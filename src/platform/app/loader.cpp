#include "platform/app/loader.h"

#include <dlfcn.h>

namespace zorv::platform::app {
namespace {

// dlerror's text belongs to the calling thread and is cleared by reading
// it; each call clears it first so that an old text is never reported.
std::optional<std::string> LastError() {
  const char* e = ::dlerror();
  if (e == nullptr) return std::nullopt;
  return std::string(e);
}

class DlLoader : public Loader {
 public:
  LoadResult Open(const std::string& path, int mode) override {
    ::dlerror();
    void* h = ::dlopen(path.c_str(), mode);
    if (h != nullptr) return {h, std::nullopt};
    return {nullptr, LastError()};
  }
  SymbolResult Symbol(void* handle, const std::string& name) override {
    ::dlerror();
    void* p = ::dlsym(handle, name.c_str());
    return {p, p == nullptr ? LastError() : std::nullopt};
  }
  std::optional<std::string> Close(void* handle) override {
    ::dlerror();
    if (::dlclose(handle) == 0) return std::nullopt;
    auto e = LastError();
    return e ? e : std::optional<std::string>("dlclose failed");
  }
};

}  // namespace

Loader& SystemLoader() {
  static DlLoader loader;
  return loader;
}

}  // namespace zorv::platform::app
