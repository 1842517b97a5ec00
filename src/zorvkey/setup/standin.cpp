// A minimal assembly: the Context with services that hold no objects, and
// the database file opened and closed through the Context's seam.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "zorvkey/setup/setup.h"
#include "zorvkey/types/attribute.h"

namespace zorv::setup {
namespace {

// Keeps no state: searches succeed with no handles, updates succeed without doing anything, and
// Sign is the one call that fails.
class EmptyService : public service::Service {
 public:
  void ClearSADCache() override {}
  void ClearSyncCooldown(const std::string&, const std::string&) override {}
  Result<std::vector<types::Attribute>> GetAttributes(CK_OBJECT_HANDLE,
                                                      const std::vector<CK_ATTRIBUTE_TYPE>& types) override {
    std::vector<types::Attribute> out;
    for (CK_ATTRIBUTE_TYPE t : types) {
      // Unknown types are left out, so three requested types with one unknown give two entries.
      // Callers must match results by type, not by position.
      if (types::FindAttributeType(t) != nullptr) out.push_back(types::Attribute{t, {}, false});
    }
    return out;
  }
  Result<std::vector<CK_OBJECT_HANDLE>> GetHandles(const std::vector<types::Attribute>&) override {
    return std::vector<CK_OBJECT_HANDLE>{};
  }
  bool IsOAuthEnabled() const override { return false; }
  Status SetAttributes(CK_OBJECT_HANDLE, const std::vector<types::Attribute>&) override { return Ok(); }
  Result<Bytes> Sign(CK_OBJECT_HANDLE, const Bytes&, const types::CkMechanism&) override {
    return Error("no signing service configured");
  }
  Status Unsync(const std::string&, const std::string&) override { return Ok(); }
  Status UpdateHandleStatus(const std::string&, const std::string&, const std::string&) override { return Ok(); }
};

// Store accepts a token and drops it, so a later Get for the same key still fails. GetValid and
// GetValidSilent go through Get and report the same error.
class EmptyTokenManager : public service::TokenManager {
 public:
  Status Delete(const std::string&) override { return Ok(); }
  Result<store::TokenDetails> Get(const std::string& key) override {
    return Error(fmt::format("OAuth token not found for {}", key));
  }
  Result<std::map<std::string, store::TokenDetails>> GetAll() override {
    return std::map<std::string, store::TokenDetails>{};
  }
  config::Environments GetOAuthConfig() override { return {}; }
  Result<store::TokenDetails> GetValid(const std::string& key) override { return Get(key); }
  Result<store::TokenDetails> GetValidSilent(const std::string& key) override { return Get(key); }
  Status Refresh(const std::string&) override { return Error("no existing token to refresh"); }
  // The callback is dropped and never called.
  void SetReauthCallback(service::OAuthReauthCallback) override {}
  Status Store(store::TokenDetails*) override { return Ok(); }
};

// The database file, held open between Initialize and Finalize.
class DatabaseFile {
 public:
  explicit DatabaseFile(std::string path) : path_(std::move(path)) {}
  ~DatabaseFile() { (void)Close(); }
  // Opening twice is harmless: the descriptor already held is kept. The mode 0600 applies only
  // when this call creates the file; an existing one keeps its own.
  Status Open() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) return Ok();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return Error(fmt::format("failed to open database: {}: {}", path_, std::strerror(errno)));
    return Ok();
  }
  Status Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && ::close(fd_) != 0) {
      // The descriptor is forgotten even when close fails. On Linux its number is already free by
      // then, and a second close could hit a file that another thread has just opened.
      fd_ = -1;
      return Error(fmt::format("failed to close database: {}", std::strerror(errno)));
    }
    fd_ = -1;
    return Ok();
  }

 private:
  std::mutex mu_;
  std::string path_;
  // Negative means not open; Open and Close both test for that under mu_.
  int fd_ = -1;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A ZORV_HOME that is not an existing directory is ignored in favour of a directory under HOME.
// Without HOME the path is relative, so it depends on the working directory of the process.
std::string DatabasePath() {
  if (std::string dsn = Env("ZORV_PKCS11_DB_DSN"); !dsn.empty()) return dsn;
  std::string home = Env("ZORV_HOME");
  std::error_code ec;
  if (home.empty() || !std::filesystem::is_directory(home, ec)) {
    std::string user_home = Env("HOME");
    home = user_home.empty() ? "scrivane" : user_home + "/.scrivane";
  }
  return home + "/db/zorvkey.db";
}

}  // namespace

// Has the same signature as the Setup in setup.cpp, so a binary can link only one of the two.
Result<std::shared_ptr<context::Context>> Setup() {
  std::filesystem::path path = DatabasePath();
  std::error_code ec;
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent directory, and then there is nothing to create.
  if (!dir.empty()) {
    // A directory that already exists is not an error here, so ec is set only when the directory
    // really cannot be had.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return Error::Wrap(fmt::format("failed to create database directory: {}", dir.string()), Error(ec.message()));
    }
    ::chmod(dir.c_str(), 0700);
  }
  auto db = std::make_shared<DatabaseFile>(path.string());
  // Opened once here, so that an unusable path fails Setup itself and not a later call.
  if (Status s = db->Open(); !s.ok()) return s.error();
  // Both callbacks share one DatabaseFile, so opening after a close uses the same path again.
  return std::make_shared<context::Context>(
      std::make_shared<EmptyService>(), std::make_shared<EmptyTokenManager>(), [db] { return db->Close(); },
      [db] { return db->Open(); });
}

}  // namespace zorv::setup
