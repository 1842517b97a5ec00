/*
 * Reads the machine's identifier from the first configured file that yields one, passing over
 * files that cannot be opened or read.
 */
#include "platform/machine_id.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "common/text.h"

namespace zorv::platform {
namespace {

std::mutex g_mu;
std::vector<std::string>& Paths() {
  static std::vector<std::string> paths = DefaultMachineIdPaths();
  return paths;
}

}  // namespace

std::vector<std::string> DefaultMachineIdPaths() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

void SetMachineIdPaths(std::vector<std::string> paths) {
  std::lock_guard lock(g_mu);
  Paths() = std::move(paths);
}

Result<std::string> PlatformUUID() {
  std::vector<std::string> paths;
  {
    // The paths are copied so that no file is read under the lock.
    std::lock_guard lock(g_mu);
    paths = Paths();
  }
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) continue;
    std::string id(TrimSpace(content.str()));
    // A file that is empty or holds just white space counts as missing, and the next path is
    // tried.
    if (!id.empty()) return id;
  }
  return Error("failed to retrieve machine identifier");
}

}  // namespace zorv::platform
