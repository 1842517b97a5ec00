// ctksim: plays the system's side of the token configuration store:
// registering and unregistering token drivers, and showing the store.
#include <stdlib.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/ctk/plugin.h"
#include "platform/ctk/store.h"
#include "platform/ctk/tools/args.h"

namespace {

using zorv::platform::ctk::ConfigurationStore;

constexpr const char* kUsage =
    "usage: ctksim [--store DIR] register CLASS_ID [--plugin PATH]\n"
    "       ctksim [--store DIR] register --plugin PATH\n"
    "       ctksim [--store DIR] unregister CLASS_ID\n"
    "       ctksim [--store DIR] dump\n";

// Returns 64 for a malformed command line, while Fail returns 1 for a well-formed command that
// could not be carried out.
int Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "ctksim: " << why << "\n";
  std::cerr << kUsage;
  return 64;
}

int Fail(const std::string& why) {
  std::cerr << "ctksim: " << why << "\n";
  return 1;
}

// Handles one command per run. words holds the command itself first, so a size of 2 means one
// operand.
int Run(int argc, char** argv) {
  std::string error;
  auto args = zorv::platform::ctk::tools::ParseArgs(argc, argv, {"store", "plugin"}, {"help"}, &error);
  if (!args) return Usage(error);
  if (args->Flag("help")) {
    std::cout << kUsage;
    return 0;
  }
  if (args->words.empty()) return Usage("no command");
  const std::string& command = args->words[0];

  // The store is opened before the command word is examined, so a store that cannot be opened is
  // reported ahead of an unknown command.
  auto store = args->One("store") ? ConfigurationStore::Open(*args->One("store")) : ConfigurationStore::OpenDefault();
  if (!store.ok()) return Fail(store.error().Message());

  if (command == "register") {
    if (args->words.size() > 2) return Usage("register takes one class id");
    std::optional<std::string> plugin;
    if (auto p = args->One("plugin")) {
      // Stores an absolute path with links resolved, so it does not depend on the directory ctksim
      // was started in: "./p.so" run from /opt/x becomes "/opt/x/p.so" when no links are involved.
      // realpath returns null for a missing file and otherwise allocates the result, which is
      // freed once copied.
      char* real = ::realpath(p->c_str(), nullptr);
      if (real == nullptr) return Fail("no plug-in at " + *p);
      plugin = real;
      ::free(real);
    }
    std::string class_id;
    // A class id given on the command line is used as it stands, and the plug-in is then not
    // loaded at all.
    if (args->words.size() == 2) {
      class_id = args->words[1];
    } else if (plugin) {
      // As the system does: the class id is the plug-in's own.
      auto loaded = zorv::platform::ctk::LoadPlugin(*plugin);
      if (!loaded.ok()) return Fail(loaded.error().Message());
      class_id = loaded->ClassId();
    } else {
      return Usage("register needs a class id or --plugin");
    }
    // plugin may be nullopt here. Registering a known driver again without --plugin therefore
    // replaces its stored path with none.
    zorv::Status s = store->RegisterDriver(class_id, plugin);
    if (!s.ok()) return Fail(s.error().Message());
    std::cout << "registered " << class_id;
    if (plugin) std::cout << " (plug-in " << *plugin << ")";
    std::cout << "\n";
    return 0;
  }
  if (command == "unregister") {
    if (args->words.size() != 2) return Usage("unregister takes one class id");
    zorv::Status s = store->UnregisterDriver(args->words[1]);
    if (!s.ok()) return Fail(s.error().Message());
    // Also printed for a class id that was never registered, since the store treats that as
    // success.
    std::cout << "unregistered " << args->words[1] << "\n";
    return 0;
  }
  if (command == "dump") {
    if (args->words.size() != 1) return Usage("dump takes no operand");
    auto json = store->DumpJson();
    if (!json.ok()) return Fail(json.error().Message());
    std::cout << *json;
    return 0;
  }
  return Usage("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  int status = Run(argc, argv);
  // Both flushes must come before _Exit, which discards buffered output.
  std::cout.flush();
  std::fflush(stdout);
  // A plug-in loaded for its class id may have started threads: its static
  // objects must not be torn down under them.
  ::_Exit(status);
}
