/*
 * Stores the synchronisation state as JSON in a per-user directory, where processes can change it,
 * read it and wait for it to finish. Writers go through accessQueue_ and then an exclusive file
 * lock, and put a new file in place by rename; readers take the shared lock. The start and the end
 * of a synchronisation are also posted as a notice, after the write. Changes to the certificate
 * fields post nothing, so waiters watch the directory instead.
 */
#include "zorvagent/sync_state.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "ferrule/constants.h"
#include "ferrule/extension_configuration.h"
#include "platform/notify/notify.h"

namespace zorv::agent {

namespace Constants = ferrule::Constants;

namespace {

std::string_view statusText(SyncState::Status s) { return s == SyncState::Status::idle ? "idle" : "in_progress"; }

std::string_view operationText(SyncState::Operation op) {
  switch (op) {
    case SyncState::Operation::none: return "none";
    case SyncState::Operation::add: return "add";
    case SyncState::Operation::update: return "update";
    case SyncState::Operation::deleteCertificate: return "delete";
  }
  // Reached only by a value outside the enumeration.
  return "none";
}

// Only "yyyy-mm-ddThh:mm:ssZ", the form the file is written in.
SystemTime parseDate(const nlohmann::json& j, const char* key) {
  if (!j.is_string()) throw std::runtime_error(std::string(key) + " is not a text");
  const std::string& s = j.get_ref<const std::string&>();
  std::optional<SystemTime> t;
  // The length of 20 shuts out fractional seconds, and the final Z shuts out offsets such as
  // +02:00, before the parser sees the text.
  if (s.size() == 20 && s.back() == 'Z') t = ferrule::parseIso8601(s);
  if (!t) throw std::runtime_error(std::string(key) + " is not an ISO 8601 date: " + s);
  return *t;
}

// Makes a random version 4 UUID. The masks set the digit that starts the third group to 4 and the
// top two bits of the fourth group to 10, so that group starts with 8, 9, A or B. The text has 36
// characters and fits buf with its end. Each thread has its own generator, so no lock is needed.
std::string newUuid() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a = rng(), b = rng();
  a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return buf;
}

// Best effort: a path that cannot be opened or flushed is passed over, and the caller is not told.
void fsyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string ctkDir() {
  return Constants::homeDirectory() + "/" + std::string(Constants::FilePaths::scrivaneDir) + "/" +
         std::string(Constants::FilePaths::ctkSubdir);
}

// With a credential, only the certificate field counts, not the status: waiting for "a" is over
// when the file names "b" or nothing, even while the status is still in_progress.
bool completed(const SyncState& s, const std::optional<std::string>& credentialID) {
  if (credentialID) return !s.certificateBeingUpdated || *s.certificateBeingUpdated != *credentialID;
  return s.status == SyncState::Status::idle;
}

}  // namespace

std::string SyncState::encode() const {
  nlohmann::json j = nlohmann::json::object();  // std::map: keys come out sorted
  j["status"] = statusText(status);
  j["operation"] = operationText(operation);
  j["lastUpdated"] = ferrule::iso8601String(lastUpdated);
  if (startedAt) j["startedAt"] = ferrule::iso8601String(*startedAt);
  if (certificateBeingUpdated) j["certificateBeingUpdated"] = *certificateBeingUpdated;
  return j.dump(2);
}

SyncState SyncState::decode(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("sync state is not JSON: ") + e.what());
  }
  if (!j.is_object()) throw std::runtime_error("sync state is not a JSON object");
  SyncState s;
  auto text_of = [&](const char* key) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) throw std::runtime_error(std::string("sync state has no text ") + key);
    return it->get<std::string>();
  };
  std::string status = text_of("status");
  if (status == "idle") {
    s.status = Status::idle;
  } else if (status == "in_progress") {
    s.status = Status::inProgress;
  } else {
    throw std::runtime_error("unknown sync status: " + status);
  }
  std::string op = text_of("operation");
  if (op == "none") {
    s.operation = Operation::none;
  } else if (op == "add") {
    s.operation = Operation::add;
  } else if (op == "update") {
    s.operation = Operation::update;
  } else if (op == "delete") {
    s.operation = Operation::deleteCertificate;
  } else {
    throw std::runtime_error("unknown sync operation: " + op);
  }
  auto last = j.find("lastUpdated");
  if (last == j.end()) throw std::runtime_error("sync state has no lastUpdated");
  s.lastUpdated = parseDate(*last, "lastUpdated");
  // An optional member may be absent or null, and both leave the field unset. lastUpdated above
  // has no such leeway.
  if (auto it = j.find("startedAt"); it != j.end() && !it->is_null()) s.startedAt = parseDate(*it, "startedAt");
  if (auto it = j.find("certificateBeingUpdated"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw std::runtime_error("certificateBeingUpdated is not a text");
    s.certificateBeingUpdated = it->get<std::string>();
  }
  return s;
}

SyncStateError SyncStateError::lockFailed(std::string detail) {
  return SyncStateError("Failed to acquire file lock: " + detail);
}

std::string syncNoticePayload(std::string_view status) {
  return nlohmann::json{{"status", std::string(status)}}.dump();
}

Status postSyncStateNotification(std::string_view status) {
  return platform::notify::Post(Constants::Notifications::syncStateChanged, syncNoticePayload(status));
}

SyncStateManager& SyncStateManager::shared() {
  // Allocated once and never deleted, so the manager stays usable while other static objects are
  // destroyed at exit.
  static auto* manager = new SyncStateManager(ctkDir(), [](std::string_view status) {
    // Without a session bus there is no one to tell; the file still says it.
    (void)postSyncStateNotification(status);
  });
  return *manager;
}

SyncStateManager::SyncStateManager(std::string directory, Poster poster)
    : directory_(std::move(directory)),
      poster_(std::move(poster)),
      accessQueue_(std::string(Constants::QueueLabels::syncStateAccess)) {}

std::string SyncStateManager::stateFilePath() const {
  return directory_ + "/" + std::string(Constants::FilePaths::syncStateFileName);
}

std::string SyncStateManager::lockFilePath() const {
  return directory_ + "/" + std::string(Constants::FilePaths::syncStateLockFileName);
}

void SyncStateManager::makeDirectory() const {
  zorv::Status made = MakePrivateDirs(directory_);
  if (!made.ok()) throw std::system_error(static_cast<int>(made.error().Code()), std::generic_category(),
                                          made.error().Message());
}

// Runs body under the lock and passes on its result. Each call opens its own descriptor, and flock
// treats those as separate holders even within one process. So threads exclude each other too, but
// a body that calls withFileLock again can block on itself for ever when either lock is exclusive.
template <class F>
auto SyncStateManager::withFileLock(bool exclusive, F&& body) -> decltype(body()) {
  makeDirectory();
  int fd = ::open(lockFilePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw SyncStateError::lockFailed("Failed to open lock file: " + std::to_string(errno));
  int rc;
  do {
    // Waits without a time limit; a signal only restarts the wait.
    rc = ::flock(fd, exclusive ? LOCK_EX : LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because the calls that clean up may change errno.
    int err = errno;
    (void)::flock(fd, LOCK_UN);
    ::close(fd);
    throw SyncStateError::lockFailed("Failed to acquire lock: " + std::to_string(err));
  }
  // Unlocks after body has returned or thrown, so a decoding error does not leave the lock held.
  struct Unlock {
    int fd;
    ~Unlock() {
      (void)::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } unlock{fd};
  return body();
}

SyncState SyncStateManager::readState() {
  const std::string path = stateFilePath();
  // Tested before the lock is taken, so that merely asking creates neither the directory nor the
  // lock file.
  if (!std::filesystem::exists(path)) return SyncState{};
  return withFileLock(false, [&] {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    // Kept before close can overwrite it; it matters only if the last read returned -1.
    int err = errno;
    ::close(fd);
    if (n < 0) throw std::system_error(err, std::generic_category(), "cannot read " + path);
    return SyncState::decode(text);
  });
}

void SyncStateManager::atomicWrite(const std::string& data, const std::string& target) {
  // The temporary file lies in the same directory as the target, since rename cannot replace a
  // file across file systems. The random name keeps writers from sharing one.
  const std::string tmp = directory_ + "/.tmp-" + newUuid();
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp);
    std::size_t off = 0;
    // write may take only part of the data, so off moves on by what was accepted, and an
    // interrupted call is repeated from the same place.
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw std::system_error(err, std::generic_category(), "cannot write " + tmp);
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // The content is flushed before the rename; otherwise a crash could leave the final name on a
  // file whose data never reached the disk.
  fsyncPath(tmp, O_RDONLY);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot replace " + target);
  }
  // Flushes the directory entry, so that the rename itself survives a crash.
  fsyncPath(directory_, O_RDONLY | O_DIRECTORY);
}

void SyncStateManager::writeState(const SyncState& state) {
  // The queue puts the writers of this process in order, and the file lock does so between
  // processes.
  accessQueue_.sync([&] {
    makeDirectory();
    withFileLock(true, [&] { atomicWrite(state.encode(), stateFilePath()); });
  });
}

void SyncStateManager::beginSync() {
  // Starts from a fresh state, so the write also drops a credential and an operation recorded
  // earlier. lastUpdated is set on construction, and startedAt takes the same instant.
  SyncState s;
  s.status = SyncState::Status::inProgress;
  s.startedAt = s.lastUpdated;
  writeState(s);
  poster_("syncing");
}

void SyncStateManager::endSync() {
  // A default SyncState is the idle one, with no start time, credential or operation.
  writeState(SyncState{});
  poster_("idle");
}

void SyncStateManager::resetStateOnStartup() {
  try {
    // Errors from endSync's write end in the catch below as well, so they do not stop the
    // start-up.
    if (readState().status == SyncState::Status::inProgress) endSync();
  } catch (const std::exception&) {
    // An unreadable file stays as it is; the next write replaces it.
  }
}

// Changes the certificate fields and keeps status and startedAt. Reading and writing happen under
// one exclusive lock, so no other writer's change can fall between them and be lost.
void SyncStateManager::modifyCertificate(std::optional<std::string> credentialID, SyncState::Operation operation) {
  accessQueue_.sync([&] {
    withFileLock(true, [&] {
      SyncState s;
      const std::string path = stateFilePath();
      // Without a file, the change starts from the idle default. The file is read here directly
      // because readState would ask for the lock again and block on the one already held. If
      // decoding throws, the old file stays untouched.
      if (std::filesystem::exists(path)) {
        std::string text;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        s = SyncState::decode(text);
      }
      s.certificateBeingUpdated = std::move(credentialID);
      s.operation = operation;
      s.lastUpdated = std::chrono::system_clock::now();
      atomicWrite(s.encode(), path);
    });
  });
}

void SyncStateManager::updateCertificate(const std::string& credentialID, SyncState::Operation operation) {
  modifyCertificate(credentialID, operation);
}

void SyncStateManager::clearCertificate() { modifyCertificate(std::nullopt, SyncState::Operation::none); }

bool SyncStateManager::isSyncInProgress() {
  try {
    return readState().status == SyncState::Status::inProgress;
  } catch (const std::exception&) {
    // An unreadable state counts as no synchronisation running.
    return false;
  }
}

// Looks at the state, sets up a watch, looks again, and then sleeps until the directory reports a
// change to the state file or the deadline passes. If the watch cannot be set up, the polling
// version takes over.
bool SyncStateManager::waitForSyncCompletion(const std::optional<std::string>& credentialID, double timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  auto check = [&] {
    try {
      return completed(readState(), credentialID);
    } catch (const std::exception&) {
      return false;  // a state that cannot be read yet: keep waiting
    }
  };
  if (check()) return true;
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return waitForSyncCompletionFallback(credentialID, timeout);
  // IN_MOVED_TO reports the rename that ends atomicWrite. IN_DELETE matters because a missing file
  // reads as idle. The call fails if the directory does not exist yet.
  if (::inotify_add_watch(fd, directory_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0) {
    ::close(fd);
    return waitForSyncCompletionFallback(credentialID, timeout);
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  // A write between the first look and the watch would otherwise be missed.
  if (check()) return true;
  const std::string name(Constants::FilePaths::syncStateFileName);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the value within an int; the loop then works out the rest again. With 90
    // seconds left it sleeps up to 60, then up to 30.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n < 0 && errno != EINTR) return false;
    // A timeout or a signal only leads back to the deadline test.
    if (n <= 0) continue;
    alignas(inotify_event) char buf[4096];
    bool ours = false;
    ssize_t len;
    // The descriptor does not block, so this drains all queued events and stops when none are
    // left. One check then covers the whole batch.
    while ((len = ::read(fd, buf, sizeof buf)) > 0) {
      for (char* e = buf; e < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(e);
        // The name test is essential: check opens the lock file for writing and closes it, which
        // itself raises IN_CLOSE_WRITE in this directory. Without the test, each look would wake
        // the loop again at once.
        if (ev->len > 0 && name == ev->name) ours = true;
        // Records vary in length: a fixed header, then len bytes that hold the name and its
        // padding.
        e += sizeof(inotify_event) + ev->len;
      }
    }
    if (ours && check()) return true;
  }
}

// Looks every 500 ms instead of watching. Unlike the watching version, it gives up with false on
// the first state it cannot read.
bool SyncStateManager::waitForSyncCompletionFallback(const std::optional<std::string>& credentialID, double timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration<double>(timeout);
  // A timeout of zero or less returns here without looking at the state.
  if (limit <= std::chrono::steady_clock::now() - start) return false;
  for (;;) {
    try {
      if (completed(readState(), credentialID)) return true;
    } catch (const std::exception&) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Tested after the sleep, so the call can overrun: with a timeout of 1.2 seconds it looks at
    // about 0, 0.5 and 1.0 and returns false at about 1.5.
    if (std::chrono::steady_clock::now() - start >= limit) return false;
  }
}

}  // namespace zorv::agent
