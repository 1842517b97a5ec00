/*
 * Loads a token plug-in and checks the descriptor from its entry function before a Plugin is made
 * of it. The interface version and the layout are compared first, because the remaining fields can
 * be relied on only when both sides were built with the same structures. CreateDriver later calls
 * the function pointer kept from the descriptor.
 */
#include "platform/ctk/plugin.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace zorv::platform::ctk {

// Takes ownership of the raw pointer. It may be null, so the caller has to test the result.
std::unique_ptr<TokenDriver> Plugin::CreateDriver() const { return std::unique_ptr<TokenDriver>(create_()); }

Result<Plugin> LoadPlugin(const std::string& path) {
  // Never closed: see Plugin.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves the plug-in's symbols while loading, so a missing function shows up here and
  // not during a later operation.
  if (handle == nullptr) {
    const char* err = ::dlerror();
    return Error(fmt::format("cannot load token plug-in {}: {}", path, err != nullptr ? err : "unknown error"));
  }
  ::dlerror();
  void* sym = ::dlsym(handle, kPluginEntry);
  if (sym == nullptr) return Error(fmt::format("{} is not a token plug-in: it has no {} entry", path, kPluginEntry));
  using Entry = const PluginDescriptor* (*)();
  const PluginDescriptor* d = reinterpret_cast<Entry>(sym)();
  if (d == nullptr) return Error(fmt::format("token plug-in {} gave no descriptor", path));
  if (d->interface_version != kPluginInterfaceVersion) {
    return Error(fmt::format("token plug-in {} was built for host interface version {}; this host speaks version {}",
                             path, d->interface_version, kPluginInterfaceVersion));
  }
  if (d->layout != kPluginLayout) {
    return Error(fmt::format("token plug-in {} was built from other host headers (layout {:x}, host {:x})", path,
                             d->layout, kPluginLayout));
  }
  if (d->class_id == nullptr || d->create_driver == nullptr) {
    return Error(fmt::format("token plug-in {} gave an incomplete descriptor", path));
  }
  std::string class_id = d->class_id;
  Status valid = CheckClassId(class_id);
  if (!valid.ok()) return Error::Wrap(fmt::format("token plug-in {}", path), valid.error());
  return Plugin(path, std::move(class_id), d->create_driver);
}

}  // namespace zorv::platform::ctk
