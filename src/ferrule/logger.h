// The agent-side log: every line goes to the system log and to a file under
// ~/.scrivane/logs/ctk, which is rotated into archived/ once a period (a
// local calendar day; 420 s for the test variant) and whose archives are
// kept 30 days.
//
// Callers never wait for the file: lines are formatted on the caller's
// thread and written on the logger's own serial queue, which owns the file.
// logSync, flush and destruction wait for that queue, so they must not be
// called from a block running on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/syslog/system_log.h"

namespace zorv::ferrule {

class Logger {
 public:
  enum class Level { debug, info, warning, error, critical };
  enum class Module { ferrule, zorvagent, backgroundAgent, ctkExtension, syncService, tokenSession, general };
  enum class Category { production, test };

  // "DEBUG", "INFO ", "WARN ", "ERROR", "CRIT ".
  static std::string_view label(Level level);
  // Fourteen characters, padded with blanks.
  static std::string_view label(Module module);
  // "Production", "Test".
  static std::string_view rawValue(Category category);

  // What a test replaces; the shared instances take the defaults.
  struct Options {
    const Clock* clock = nullptr;               // the process clock when null
    std::optional<std::string> homeDirectory;   // the user's home when absent
    std::function<void(std::string_view)> console;  // standard output when empty
  };

  static const std::shared_ptr<Logger>& shared();
  static const std::shared_ptr<Logger>& test();
  // A logger of its own for a test; the clock must outlive it.
  static std::shared_ptr<Logger> makeForTesting(Category category, Options options);

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void debug(std::string_view message, Module module);
  void info(std::string_view message, Module module);
  void warning(std::string_view message, Module module);
  void critical(std::string_view message, Module module);
  // With an error, the line is the message, " | Error: " and the error's
  // description.
  void error(std::string_view message, Module module, const std::exception* error = nullptr);
  void error(std::string_view message, Module module, const std::exception& err) { error(message, module, &err); }

  // Returns once the line is in the file and the file is on disk.
  void logSync(Level level, std::string_view message, Module module);
  // Waits for every queued line, then forces the file to disk.
  void flush();

  void logSyncStart(Module module);
  void logSyncComplete(std::int64_t certificateCount, std::int64_t deletedCount, double duration, Module module);
  void logSyncError(const std::exception& error, Module module);

  Level minimumLevel() const { return minimumLevel_.load(); }
  void setMinimumLevel(Level level) { minimumLevel_.store(level); }

  Category category() const { return category_; }
  const std::string& logDirectory() const { return logDirectory_; }
  const std::string& logFilePath() const { return logFilePath_; }
  const std::string& currentLogPath() const { return logFilePath_; }
  std::string archivedDirectory() const { return logDirectory_ + "/archived"; }

 private:
  Logger(Category category, Options options);

  void log(Level level, std::string_view message, Module module, bool wait);
  void queueWrite(std::string text, bool wait);
  void print(const std::string& text) const;

  SystemTime periodStart(SystemTime moment) const;
  std::string fileName() const;
  std::string baseName() const;

  void setUp();
  void archiveLeftovers();
  void rotateIfNeeded();
  void removeOldArchives();
  bool openFile();
  void closeFile();
  std::string banner() const;

  const Category category_;
  const Clock& clock_;
  std::function<void(std::string_view)> console_;
  std::string logDirectory_;
  std::string logFilePath_;
  int fd_ = -1;  // only on writeQueue_ once set up
  std::atomic<Level> minimumLevel_{Level::info};
  std::optional<platform::syslog::SystemLog> osLog_;
  SystemTime currentRotationPeriodStart_{};
  std::int64_t rotationSequence_ = 0;
  std::unique_ptr<platform::dispatch::SerialQueue> writeQueue_;
};

}  // namespace zorv::ferrule
