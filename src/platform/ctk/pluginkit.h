// The plug-in registration tool ("pluginkit -a PATH") as an interface.
//
// The default registers the token driver that the plug-in at PATH serves
// in the token configuration store, with PATH as its plug-in; the class id
// comes from the plug-in's descriptor, as the system reads it from the
// extension's bundle.
#pragma once

#include <memory>
#include <string>

#include "platform/ctk/store.h"

namespace zorv::platform::ctk {

// What the tool would print and its exit status.
struct PluginkitResult {
  int exit_code = 0;
  std::string output;
};

class PluginkitRunner {
 public:
  virtual ~PluginkitRunner() = default;
  // Registers the plug-in at path (pluginkit's -a).
  virtual PluginkitResult Add(const std::string& path) = 0;
};

// Registers in this store; exit status 1 with a "pluginkit: ..." line when
// the plug-in cannot be loaded or the store not written.
std::unique_ptr<PluginkitRunner> MakeStorePluginkitRunner(ConfigurationStore store);

// Fails the first `failures` calls (exit status 1, "pluginkit: simulated
// failure"), then passes every call to next.
std::unique_ptr<PluginkitRunner> MakeFailingPluginkitRunner(int failures, std::unique_ptr<PluginkitRunner> next);

// The runner for programs: the store runner over the default store, behind
// MakeFailingPluginkitRunner when ZORV_PLUGINKIT_FAILURES holds a count
// (for tests of the callers' retries).
std::unique_ptr<PluginkitRunner> MakeDefaultPluginkitRunner();

}  // namespace zorv::platform::ctk
