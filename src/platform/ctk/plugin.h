// A token plug-in: a shared library with one C entry, zorv_ctk_plugin,
// that describes the plug-in and hands out its driver.
//
// A plug-in defines the entry with ZORV_CTK_PLUGIN(class id, driver type).
// The host refuses a plug-in whose descriptor carries another interface
// version than its own: the C++ types of token.h cross the boundary, so
// host and plug-in must be built from the same headers. Raise
// kPluginInterfaceVersion with every change to token.h, items.h, types.h or
// store.h that changes a type's layout or a virtual function.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/ctk/token.h"

namespace zorv::platform::ctk {

inline constexpr std::uint32_t kPluginInterfaceVersion = 1;

// The sizes of the types that cross the boundary, as a second guard for a
// change that forgot to raise the version.
inline constexpr std::uint64_t kPluginLayout =
    (sizeof(TokenConfiguration) << 48) ^ (sizeof(KeychainKey) << 32) ^ (sizeof(KeychainCertificate) << 16) ^
    (sizeof(KeyAlgorithm) << 8) ^ sizeof(TokenError) ^ (sizeof(ObjectId) << 24) ^ (sizeof(Constraints) << 40);

// The descriptor the entry returns. interface_version stays the first
// member in every version so that any host can read it.
struct PluginDescriptor {
  std::uint32_t interface_version;
  std::uint64_t layout;
  // The driver class id the plug-in serves.
  const char* class_id;
  // A new driver, owned by the caller.
  TokenDriver* (*create_driver)();
};

inline constexpr const char* kPluginEntry = "zorv_ctk_plugin";

// A plug-in loaded into this process. Plug-ins are never unloaded: their
// threads and static objects may outlive any handle to them.
class Plugin {
 public:
  const std::string& Path() const { return path_; }
  const std::string& ClassId() const { return class_id_; }
  std::unique_ptr<TokenDriver> CreateDriver() const;

 private:
  friend Result<Plugin> LoadPlugin(const std::string& path);
  Plugin(std::string path, std::string class_id, TokenDriver* (*create)())
      : path_(std::move(path)), class_id_(std::move(class_id)), create_(create) {}
  std::string path_;
  std::string class_id_;
  TokenDriver* (*create_)();
};

// dlopen with RTLD_NOW | RTLD_LOCAL, then the entry and its descriptor.
// Fails with the loader's text, for a library without the entry, for
// another interface version, and for a class id that is not valid.
Result<Plugin> LoadPlugin(const std::string& path);

}  // namespace zorv::platform::ctk

#define ZORV_CTK_PLUGIN(class_id_literal, DriverType)                                                \
  extern "C" __attribute__((visibility("default"))) const ::zorv::platform::ctk::PluginDescriptor*   \
  zorv_ctk_plugin(void) {                                                                            \
    static const ::zorv::platform::ctk::PluginDescriptor descriptor{                                 \
        ::zorv::platform::ctk::kPluginInterfaceVersion, ::zorv::platform::ctk::kPluginLayout,        \
        class_id_literal,                                                                            \
        []() -> ::zorv::platform::ctk::TokenDriver* { return new DriverType(); }};                   \
    return &descriptor;                                                                              \
  }
