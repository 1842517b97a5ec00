// Finds the PKCS#11 module the agent loads into its own process, and proves
// that it loads before anything depends on it. Every step is diagnosed in
// the agent log; nothing is raised.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ferrule/logger.h"
#include "platform/app/loader.h"

namespace zorv::agent {

class LibraryPathResolver {
 public:
  static constexpr int kMaxAttempts = 3;
  static constexpr double kRetryDelaySeconds = 1.0;

  // ZORV_LIBRARY_PATH when a file exists there, else <ZORV_P11_BASE_PATH of
  // zorvkey.json>/lib/zorvkey.so when that exists; nothing otherwise.
  static std::optional<std::string> resolve();
  // Loads with RTLD_NOW, up to three times a second apart. The handle is
  // kept: the module stays in the process for its life.
  static bool verifyLibrary(const std::string& path);
  static bool verifyLibrary(const std::string& path, platform::app::Loader& loader);

  // The override as the process started, for a program that must reserve
  // the variable before its threads start (see main); until this is called
  // resolve() reads the environment.
  static void setStartupOverride(std::optional<std::string> value);

  static std::optional<std::string> resolvePathFromConfig();
  static std::string configFilePath();
  // "rwxr-x---" of the nine permission bits.
  static std::string formatPermissions(unsigned mode);
  // "Regular file", "Directory", ... of a st_mode's type.
  static std::string describeFileType(unsigned mode);
  // The hint for a loader error text, or "" when none applies.
  static std::string loadFailureHint(const std::string& error);

 private:
  static void logFileInfo(const std::string& path);
  static void logParentDirectoryInfo(const std::string& path);
  static void logProcessInfo();
};

}  // namespace zorv::agent
