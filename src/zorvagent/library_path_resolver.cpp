/*
 * Works out where the PKCS#11 module lies on disk and tests that it can be loaded, logging what it
 * sees on the way. resolve() tries the override first and then the path built from the JSON config
 * file; a candidate whose file does not exist is logged and passed over. Its result says merely
 * that something exists at the path, so verifyLibrary() is the separate step that opens it. The
 * logging helpers describe the file, its parent directory and the process identity, and have no
 * effect on the outcome. The captured override is the state shared between calls, guarded by one
 * mutex.
 */
#include "zorvagent/library_path_resolver.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "ferrule/constants.h"

namespace zorv::agent {

namespace {

using ferrule::Logger;
constexpr Logger::Module kModule = Logger::Module::backgroundAgent;
namespace Constants = ferrule::Constants;

Logger& log() { return *Logger::shared(); }

std::mutex g_override_mu;
// Tells "captured as unset" apart from "not captured yet", which an empty g_override alone cannot
// do. When the variable was unset, main records nullopt and then puts an empty string into the
// environment; without this flag resolve() would read that string back as an override.
bool g_override_captured = false;
std::optional<std::string> g_override;

void info(const std::string& m) { log().info(m, kModule); }
void warning(const std::string& m) { log().warning(m, kModule); }
void error(const std::string& m) { log().error(m, kModule); }

// stat follows symbolic links, so a dangling link counts as absent, and so does a path whose
// directories may not be traversed. A directory counts as present.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// getpwuid_r returns 0 with a null result when the uid has no entry, hence both tests. The name
// points into buf, so it has to be copied into the returned string before buf goes out of scope.
std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &out) == 0 && out != nullptr) return out->pw_name;
  return "unknown";
}

std::string groupName(gid_t gid) {
  struct group gr {};
  struct group* out = nullptr;
  char buf[4096];
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &out) == 0 && out != nullptr) return out->gr_name;
  return "unknown";
}

// The file style of a byte count: decimal units, at most one decimal.
std::string byteCount(long long n) {
  if (n < 1000) return std::to_string(n) + (n == 1 ? " byte" : " bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = -1;
  // At least one pass is certain because n is 1000 or more here, so u is a valid index afterwards;
  // the bound of 3 stops at TB. For example, 1536 becomes 1.536 and prints as "1.5 KB", while
  // 25600000 becomes 25.6 after two passes and prints as "26 MB".
  while (v >= 1000 && u < 3) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  if (v < 10) {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f %s", v, units[u]);
  }
  return buf;
}

// Gives local time. %e pads a one-digit day with a space, as in "Mar  5, 2024 at 09:07:03".
std::string mediumDateTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%b %e, %Y at %H:%M:%S", &local);
  return std::string(buf, n);
}

std::string octal(unsigned bits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", bits);
  return buf;
}

// "/a/b.so" gives "/a", "/b.so" gives "/", and a bare "b.so" gives an empty string, which
// logParentDirectoryInfo tests for before it calls stat.
std::string parentOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace

// Once called, even with nullopt, resolve() no longer looks at the environment.
void LibraryPathResolver::setStartupOverride(std::optional<std::string> value) {
  std::lock_guard lock(g_override_mu);
  g_override_captured = true;
  g_override = std::move(value);
}

std::string LibraryPathResolver::configFilePath() { return Constants::pkcs11ConfigFilePath(); }

std::optional<std::string> LibraryPathResolver::resolve() {
  info("Resolving PKCS#11 library path...");
  const std::string key(Constants::EnvKeys::libraryPath);
  std::optional<std::string> override_;
  {
    // The value is copied out under the lock, so the file checks and logging below run without
    // holding it.
    std::lock_guard lock(g_override_mu);
    if (g_override_captured) {
      override_ = g_override;
    } else if (const char* value = std::getenv(key.c_str()); value != nullptr) {
      override_ = value;
    }
  }
  if (override_) {
    const std::string& path = *override_;
    info("  Environment variable " + key + " is set: " + path);
    if (fileExists(path)) {
      info("  ✓ Using PKCS#11 library from environment override: " + path);
      logFileInfo(path);
      return path;
    }
    // A bad override is not fatal: after the warning, control goes on to the config file.
    warning("  ✗ " + key + " set but file not found: " + path);
    logParentDirectoryInfo(path);
  } else {
    info("  No environment override (" + key + " not set)");
  }
  if (auto path = resolvePathFromConfig()) {
    if (fileExists(*path)) {
      info("  ✓ Found PKCS#11 library via config file: " + *path);
      logFileInfo(*path);
      logParentDirectoryInfo(*path);
      return path;
    }
    warning("  ✗ Config-derived path does not exist: " + *path);
    logParentDirectoryInfo(*path);
  }
  error("  ✗ PKCS#11 library not found via config file");
  error("  Ensure ZORV_P11_BASE_PATH is set correctly in " + configFilePath());
  return std::nullopt;
}

std::optional<std::string> LibraryPathResolver::resolvePathFromConfig() {
  const std::string path = configFilePath();
  info("  Reading PKCS#11 config from: " + path);
  if (!fileExists(path)) {
    warning("  ✗ Config file not found at: " + path);
    return std::nullopt;
  }
  Result<std::string> text = ReadWholeFile(path);
  if (!text) {
    warning("  ✗ Could not read config file at: " + path);
    return std::nullopt;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    warning(std::string("  ✗ Failed to parse config JSON: ") + e.what());
    return std::nullopt;
  }
  if (!doc.is_object()) {
    warning("  ✗ Config file is not a JSON object: " + path);
    return std::nullopt;
  }
  auto it = doc.find("ZORV_P11_BASE_PATH");
  // The type is tested before get, which would otherwise throw outside the try block above.
  // Rejecting an empty string here also keeps back() below valid.
  if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) {
    warning("  ✗ ZORV_P11_BASE_PATH missing or empty in config file");
    return std::nullopt;
  }
  std::string base = it->get<std::string>();
  std::string module = base;
  // Adds the separator when it is lacking, so "/opt/zorv" and "/opt/zorv/" lead to the same module
  // path.
  if (module.back() != '/') module += '/';
  module += Constants::FilePaths::pkcs11DylibRelPath;
  info("  ✓ ZORV_P11_BASE_PATH=" + base);
  info("  ✓ Derived dylib path: " + module);
  return module;
}

// The tests run in order and the first match wins, so a text holding several of these phrases gets
// one hint. Matching is case-sensitive.
std::string LibraryPathResolver::loadFailureHint(const std::string& text) {
  if (text.find("no suitable image found") != std::string::npos) {
    return "    Hint: Library may be for wrong architecture (arm64 vs x86_64)";
  }
  if (text.find("code signature") != std::string::npos) return "    Hint: Library code signature is invalid or missing";
  if (text.find("Operation not permitted") != std::string::npos) {
    return "    Hint: macOS security policy blocking load (check Gatekeeper/SIP)";
  }
  return "";
}

bool LibraryPathResolver::verifyLibrary(const std::string& path) {
  return verifyLibrary(path, platform::app::SystemLoader());
}

// Blocks the calling thread: the delay comes before the second and third attempts but not after
// the last, so total failure costs about 2 s of sleeping plus the loads themselves. The loader is
// a parameter, so a caller can supply another one than the system's.
bool LibraryPathResolver::verifyLibrary(const std::string& path, platform::app::Loader& loader) {
  info("Verifying library loadability: " + path);
  info("  Max retries: " + std::to_string(kMaxAttempts) + ", Retry delay: 1.0s");
  for (int n = 1; n <= kMaxAttempts; ++n) {
    if (n > 1) {
      info("  Retry attempt " + std::to_string(n) + "/" + std::to_string(kMaxAttempts) + " after 1.0s delay");
      std::this_thread::sleep_for(std::chrono::duration<double>(kRetryDelaySeconds));
    }
    info("  Attempt " + std::to_string(n) + ": Calling dlopen(" + path + ", RTLD_NOW)...");
    // RTLD_NOW binds undefined symbols during the load, so a missing one fails here and not at
    // some later call. The handle in r is deliberately never closed.
    platform::app::LoadResult r = loader.Open(path, RTLD_NOW);
    if (r.handle != nullptr) {
      info("  ✓ Library loaded successfully (attempt " + std::to_string(n) + ")");
      info("  The library stays loaded for the life of the process (its runtime cannot be unloaded)");
      return true;
    }
    if (r.error) {
      warning("  ✗ Attempt " + std::to_string(n) + " failed: " + *r.error);
      if (std::string hint = loadFailureHint(*r.error); !hint.empty()) warning(hint);
    } else {
      warning("  ✗ Attempt " + std::to_string(n) + " failed: unknown error (dlerror returned NULL)");
    }
  }
  error("Failed to load library after " + std::to_string(kMaxAttempts) + " attempts");
  error("  Path: " + path);
  logFileInfo(path);
  return false;
}

// Walks the bits from owner read down to others' execute, with i % 3 choosing the letter: 0644
// gives "rw-r--r--". Bits above the low nine are ignored.
std::string LibraryPathResolver::formatPermissions(unsigned mode) {
  static constexpr unsigned kBits[] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
  static constexpr char kChars[] = {'r', 'w', 'x'};
  std::string out;
  for (int i = 0; i < 9; ++i) out += (mode & kBits[i]) ? kChars[i % 3] : '-';
  return out;
}

std::string LibraryPathResolver::describeFileType(unsigned mode) {
  // S_IFMT strips the permission bits, leaving the type to compare. A FIFO has no case and comes
  // out as "Unknown".
  switch (mode & S_IFMT) {
    case S_IFREG: return "Regular file";
    case S_IFDIR: return "Directory";
    case S_IFLNK: return "Symbolic link";
    case S_IFSOCK: return "Socket";
    case S_IFCHR: return "Character special";
    case S_IFBLK: return "Block special";
    default: return "Unknown";
  }
}

void LibraryPathResolver::logFileInfo(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, whereas access below follows it. For a symbolic link the type,
  // size and owner are therefore the link's, but the read, write and execute answers concern its
  // target.
  if (::lstat(path.c_str(), &st) != 0) {
    warning(std::string("  Failed to get file attributes: ") + std::strerror(errno));
  } else {
    const bool r = ::access(path.c_str(), R_OK) == 0;
    const bool w = ::access(path.c_str(), W_OK) == 0;
    const bool x = ::access(path.c_str(), X_OK) == 0;
    // Drops the set-id and sticky bits, so mode 04755 is logged as 755.
    const unsigned perms = static_cast<unsigned>(st.st_mode) & 0777;
    info("  📁 File Info: " + path);
    info("     Type: " + describeFileType(static_cast<unsigned>(st.st_mode)));
    info("     Size: " + byteCount(static_cast<long long>(st.st_size)) + " (" + std::to_string(st.st_size) + " bytes)");
    info("     Permissions: " + formatPermissions(perms) + " (" + octal(perms) + ")");
    info("     Owner: " + userName(st.st_uid) + " (uid: " + std::to_string(st.st_uid) + ")");
    info("     Group: " + groupName(st.st_gid) + " (gid: " + std::to_string(st.st_gid) + ")");
    info("     Modified: " + mediumDateTime(st.st_mtime));
    info(std::string("     Current process access: read=") + (r ? "true" : "false") + ", write=" + (w ? "true" : "false") +
         ", execute=" + (x ? "true" : "false"));
    if (!r) warning("     ⚠️ File is NOT READABLE by current process!");
    if (!x) warning("     ⚠️ File is NOT EXECUTABLE by current process (required for dylib)!");
  }
  // Runs after a failed lstat too, since the identity of the process helps explain the failure.
  logProcessInfo();
}

// Real and effective ids are both logged because access() checks with the real ones, while opening
// a file goes by the effective ones; where they differ, the access lines may not match what a load
// meets.
void LibraryPathResolver::logProcessInfo() {
  std::string name = program_invocation_short_name != nullptr ? program_invocation_short_name : "unknown";
  info("     Process: " + name + " (pid: " + std::to_string(::getpid()) + ")");
  info("     Running as: uid=" + std::to_string(::getuid()) + ", euid=" + std::to_string(::geteuid()) +
       ", gid=" + std::to_string(::getgid()) + ", egid=" + std::to_string(::getegid()));
}

void LibraryPathResolver::logParentDirectoryInfo(const std::string& path) {
  const std::string parent = parentOf(path);
  struct stat st {};
  if (parent.empty() || ::stat(parent.c_str(), &st) != 0) {
    // The empty case is tested first because stat was not called then and errno would be stale.
    // ENOTDIR means that a component of the path is not a directory, and is reported as a missing
    // parent.
    if (parent.empty() || errno == ENOENT || errno == ENOTDIR) {
      warning("  Parent directory does not exist: " + parent);
    } else {
      warning(std::string("  Failed to get parent directory attributes: ") + std::strerror(errno));
    }
    return;
  }
  const bool r = ::access(parent.c_str(), R_OK) == 0;
  const bool x = ::access(parent.c_str(), X_OK) == 0;
  info("  📂 Parent directory: " + parent);
  info("     Permissions: " + formatPermissions(static_cast<unsigned>(st.st_mode) & 0777) + ", Owner: " +
       userName(st.st_uid));
  info(std::string("     Access: read=") + (r ? "true" : "false") + ", traverse=" + (x ? "true" : "false"));
  // Without execute permission on the directory, files inside it cannot be reached, whatever their
  // own permissions are.
  if (!x) warning("     ⚠️ Cannot traverse directory (no execute permission)!");
}

}  // namespace zorv::agent
