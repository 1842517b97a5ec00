// The sync-state file: its exact form in each state, the notices, the lock
// that orders readers and writers across processes, the atomic replace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvagent/sync_state.h"

namespace zorv::agent {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory. The manager's own directory below it is not created
// here, so a test can tell whether the manager made it.
class SyncStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zorv_syncstate_XXXXXX").string();
    // mkdtemp writes the final name into tmpl in place, so the paths can be built from it only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/helper/ctk";
    manager_ = std::make_unique<SyncStateManager>(dir_, [this](std::string_view status) {
      std::lock_guard lock(mu_);
      notices_.emplace_back(status);
    });
    root_ = tmpl;
  }
  void TearDown() override {
    // The manager goes before its directory does. The error_code form of remove_all reports a
    // failure without throwing, so cleanup cannot end the test with an exception.
    manager_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // This reads the file without taking the manager's lock, so it is meant for moments when no
  // other thread or process writes. A missing file gives empty text.
  std::string fileText() {
    std::ifstream in(manager_->stateFilePath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> keysInFileOrder() {
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they stand in the file. The plain json type sorts them
    // itself, so a check of the order would pass whatever the file held.
    const auto doc = nlohmann::ordered_json::parse(fileText());
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    return keys;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<std::string> tempFiles() {
    std::vector<std::string> out;
    // The directory must exist, or the iterator throws; callers use this after the manager or the
    // test has created it.
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind(".tmp-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  // flock(1) holding the lock file for the given time; returns its pid
  // once it holds the lock.
  pid_t holdLock(const char* seconds) {
    // flock creates the lock file if needed, but not the directory that holds it.
    fs::create_directories(dir_);
    std::string ready = root_ + "/held";
    const std::string cmd = std::string("touch '") + ready + "'; sleep " + seconds;
    const std::string lock = manager_->lockFilePath();
    // A marker left by an earlier call in the same test would end the wait below before the new
    // process holds the lock.
    fs::remove(ready);
    pid_t pid = fork();
    if (pid == 0) {
      // flock starts the shell once it has the lock, so the marker file appears only while the
      // lock is held, and the lock lasts as long as the sleep. If exec fails, _exit ends the child
      // without running the test program's exit handlers.
      execlp("flock", "flock", "-x", lock.c_str(), "sh", "-c", cmd.c_str(), (char*)nullptr);
      _exit(127);
    }
    while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The caller must wait for this pid, both to reap the process and to know that the lock is
    // free again.
    return pid;
  }

  std::string root_, dir_;
  std::unique_ptr<SyncStateManager> manager_;
  std::mutex mu_;
  std::vector<std::string> notices_;
};

TEST_F(SyncStateFile, NoFileReadsIdleAndCreatesNothing) {
  SyncState s = manager_->readState();
  EXPECT_EQ(s.status, SyncState::Status::idle);
  EXPECT_FALSE(s.startedAt.has_value());
  EXPECT_FALSE(manager_->isSyncInProgress());
  // Reading must leave no trace, not even the directory for the lock file.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SyncStateFile, EachStateHoldsExactlyItsKeysSortedAndIndented) {
  manager_->beginSync();
  EXPECT_EQ(keysInFileOrder(), (std::vector<std::string>{"lastUpdated", "operation", "startedAt", "status"}));
  auto j = nlohmann::json::parse(fileText());
  EXPECT_EQ(j["status"], "in_progress");
  EXPECT_EQ(j["operation"], "none");
  // Both times come from the same moment, so a run's first state carries equal texts.
  EXPECT_EQ(j["startedAt"], j["lastUpdated"]);
  EXPECT_EQ(j["lastUpdated"].get<std::string>().size(), 20u);  // 2025-01-31T09:15:00Z
  // The line ends without a comma, which also shows that "status" is the last member; the two
  // spaces are the indent.
  EXPECT_NE(fileText().find("\n  \"status\": \"in_progress\"\n"), std::string::npos) << fileText();
  EXPECT_TRUE(manager_->isSyncInProgress());

  manager_->endSync();
  // Ending the run removes startedAt altogether; the key is not kept with a null value.
  EXPECT_EQ(keysInFileOrder(), (std::vector<std::string>{"lastUpdated", "operation", "status"}));
  EXPECT_EQ(nlohmann::json::parse(fileText())["status"], "idle");
  EXPECT_EQ(notices(), (std::vector<std::string>{"syncing", "idle"}));
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(SyncStateFile, AStateLeftInProgressIsEndedAtStartWithANotice) {
  manager_->beginSync();
  // This stands for a process that died during a run: the next start finds "in_progress" and has
  // to end it, or waiters would go on waiting for a run that no longer exists.
  manager_->resetStateOnStartup();
  EXPECT_EQ(manager_->readState().status, SyncState::Status::idle);
  EXPECT_EQ(notices(), (std::vector<std::string>{"syncing", "idle"}));
  manager_->resetStateOnStartup();  // idle already: nothing written, nothing posted
  EXPECT_EQ(notices().size(), 2u);
}

TEST_F(SyncStateFile, TextsOutsideTheFormCannotBeReadAndAreLeftAlone) {
  struct Row {
    const char* name;
    const char* text;
  } rows[] = {
      {"camel-case status", R"({"status":"inProgress","operation":"none","lastUpdated":"2025-01-31T09:15:00Z"})"},
      {"unknown operation", R"({"status":"idle","operation":"remove","lastUpdated":"2025-01-31T09:15:00Z"})"},
      {"date with fraction", R"({"status":"idle","operation":"none","lastUpdated":"2025-01-31T09:15:00.5Z"})"},
      {"date with offset", R"({"status":"idle","operation":"none","lastUpdated":"2025-01-31T09:15:00+01:00"})"},
      {"no lastUpdated", R"({"status":"idle","operation":"none"})"},
      {"not an object", "[]"},
  };
  fs::create_directories(dir_);
  for (const Row& r : rows) {
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read back.
    std::ofstream(manager_->stateFilePath()) << r.text;
    // The same unreadable file is met in three ways: readState() throws, isSyncInProgress()
    // answers false, and the startup reset leaves the text byte for byte as it was.
    EXPECT_THROW(manager_->readState(), std::exception) << r.name;
    EXPECT_FALSE(manager_->isSyncInProgress()) << r.name;
    manager_->resetStateOnStartup();
    EXPECT_EQ(fileText(), r.text) << r.name;
  }
  // A known operation, the optional certificate member and an unknown key "x" are accepted: extra
  // members do no harm, while wrong values in known ones do.
  std::ofstream(manager_->stateFilePath())
      << R"({"status":"idle","operation":"update","certificateBeingUpdated":"c","lastUpdated":"2025-01-31T09:15:00Z","x":1})";
  SyncState s = manager_->readState();
  EXPECT_EQ(s.operation, SyncState::Operation::update);
  EXPECT_EQ(s.certificateBeingUpdated, "c");
  // This covers the six resets above as well: a reset that could not read the state posted
  // nothing.
  EXPECT_TRUE(notices().empty());
}

TEST_F(SyncStateFile, AnotherProcessHoldingTheLockDelaysTheWriteAndTheRead) {
  pid_t holder = holdLock("1");
  auto start = std::chrono::steady_clock::now();
  manager_->beginSync();
  // The lock is held for 1 s, and the clock starts shortly after it was taken. 700 ms allows for
  // that delay but is far longer than a write that did not wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  int status = 0;
  waitpid(holder, &status, 0);

  holder = holdLock("1");
  start = std::chrono::steady_clock::now();
  // The file already says in progress from the write above, so the value alone would not show a
  // wait. The time check below proves that readers take the lock too.
  EXPECT_EQ(manager_->readState().status, SyncState::Status::inProgress);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  waitpid(holder, &status, 0);
}

TEST_F(SyncStateFile, AFailedReplaceLeavesNoTemporaryFileAndPostsNothing) {
  // A directory in the file's place: the rename over it fails.
  fs::create_directories(manager_->stateFilePath() + "/occupied");
  // The notice depends on a successful replace: if the file could not be changed, listeners must
  // not be told of a state that it does not show.
  EXPECT_THROW(manager_->beginSync(), std::exception);
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(fs::is_directory(manager_->stateFilePath()));
}

TEST_F(SyncStateFile, CertificateWorkChangesOnlyItsTwoMembers) {
  manager_->beginSync();
  // The write keeps status and startedAt from the state before it, so work on one credential does
  // not restart or end the run.
  manager_->updateCertificate("cred-1", SyncState::Operation::add);
  SyncState s = manager_->readState();
  EXPECT_EQ(s.status, SyncState::Status::inProgress);
  EXPECT_EQ(s.certificateBeingUpdated, "cred-1");
  EXPECT_EQ(nlohmann::json::parse(fileText())["operation"], "add");
  manager_->clearCertificate();
  // The certificate member is gone and the keys are again those that beginSync() wrote. The
  // notices stay at one because changes of credential are not announced.
  EXPECT_EQ(keysInFileOrder(), (std::vector<std::string>{"lastUpdated", "operation", "startedAt", "status"}));
  EXPECT_EQ(notices(), (std::vector<std::string>{"syncing"}));
}

TEST_F(SyncStateFile, AWaitEndsWhenTheSynchronisationEndsOrTheTimeRunsOut) {
  EXPECT_TRUE(manager_->waitForSyncCompletion(std::nullopt, 0.1));  // no file: idle
  manager_->beginSync();
  // Work on a credential is over when the state names no credential.
  EXPECT_TRUE(manager_->waitForSyncCompletion(std::string("cred-1"), 0.1));
  auto start = std::chrono::steady_clock::now();
  // Without a credential the wait is for the whole run, which is still in progress, so it gives up
  // after 0.4 s and returns false. The lower bound of 350 ms leaves some slack for the timing.
  EXPECT_FALSE(manager_->waitForSyncCompletion(std::nullopt, 0.4));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));

  // Several replacements of the file: a wait sees the one that ends it.
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // This replaces the file at about 150 ms but leaves the run in progress, so the wait must
    // carry on. endSync() at about 300 ms is the change that ends it.
    manager_->updateCertificate("cred-1", SyncState::Operation::add);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    manager_->endSync();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager_->waitForSyncCompletion(std::nullopt, 5));
  // The limit is below the 5 s timeout, so the wait must have ended because of the change and not
  // because time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The thread uses this fixture, and destroying a std::thread that has not been joined would
  // terminate the program.
  writer.join();
}

TEST(SyncNotice, PayloadCarriesTheStatusText) {
  // The payload is compared as parsed JSON, so spacing is free, but it may hold no member besides
  // the status.
  EXPECT_EQ(nlohmann::json::parse(syncNoticePayload("syncing")), nlohmann::json({{"status", "syncing"}}));
}

}  // namespace
}  // namespace zorv::agent
