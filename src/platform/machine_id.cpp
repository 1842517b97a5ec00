#include "platform/machine_id.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

namespace zorv::platform {
namespace {

std::mutex g_mu;
std::vector<std::string>& Paths() {
  static std::vector<std::string> paths = DefaultMachineIdPaths();
  return paths;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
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
    std::lock_guard lock(g_mu);
    paths = Paths();
  }
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) continue;
    std::string id(Trim(content.str()));
    if (!id.empty()) return id;
  }
  return Error("failed to retrieve machine identifier");
}

}  // namespace zorv::platform
